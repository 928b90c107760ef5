/*
 * Interposes read() so that, once armed, the first successful read of a matching file triggers a
 * single replacement of that file. arm() stores the resolved directory prefix, the file name and
 * the new content under the mutex. The read hook resolves the descriptor's path through
 * /proc/self/fd, and on a match writes the content beside the file, renames it over the path, and
 * disarms. disarm() reports how many swaps succeeded.
 */
#include "support/interpose/swap_after_read.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace ms::test::swap_after_read {
namespace {

struct State {
    // Atomic so the hook can test it on every read without taking the mutex; it is tested again
    // under the lock before anything is done.
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::string dir;
    std::string name;
    std::string replacement;
    int swaps = 0;
};

State& state()
{
    static State* s = new State; // never destroyed: reads may come during exit
    return *s;
}

std::string pathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    // readlink does not terminate its text, so the returned length bounds the copy; on failure the
    // path is empty, and an empty path never matches the armed directory.
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool writeWhole(const std::string& path, const std::string& content)
{
    // O_EXCL makes the write fail rather than reuse a leftover file of that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && written;
}

void afterRead(int fd)
{
    State& s = state();
    if (!s.armed)
        return;
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string path = pathOf(fd);
    // dir always ends in '/', so with dir /tmp/t/ and name a.txt a read of /tmp/t/sub/a.txt
    // matches, but a read of /tmp/tx/a.txt does not.
    if (s.armed && path.compare(0, s.dir.size(), s.dir) == 0 && fs::path(path).filename() == s.name) {
        const std::string swapped = path + ".swapped";
        if (writeWhole(swapped, s.replacement) && ::rename(swapped.c_str(), path.c_str()) == 0)
            ++s.swaps;
        // Disarmed even when the write or the rename failed, so at most one swap is tried and
        // disarm() then reports 0.
        s.armed = false;
    }
    errno = savedErrno;
}

} // namespace

void arm(const std::string& dir, const std::string& name, const std::string& replacement)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir, ec);
    s.dir = (ec ? fs::path(dir) : canonical).string() + "/";
    s.name = name;
    s.replacement = replacement;
    s.swaps = 0;
    s.armed = true;
}

int disarm()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    return s.swaps;
}

} // namespace ms::test::swap_after_read

// Test code is built with hidden symbols; this one must be seen by the
// shared libraries the program loads.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count)
{
    static auto* real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
    const ssize_t result = real(fd, buffer, count);
    // Only successful reads, end of file included, can trigger a swap; the reader gets the real
    // result unchanged.
    if (result >= 0)
        ms::test::swap_after_read::afterRead(fd);
    return result;
}
