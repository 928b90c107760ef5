/*
 * While started, records every successful fsync and fdatasync, every rename attempt and every
 * successful unlink or unlinkat, through interposed definitions that call the next definition
 * found by dlsym. All records share one State behind one mutex. flushes keeps each flushed path in
 * order, and flushed keeps each path's size at its latest flush, so a later rename can tell
 * whether its source was flushed at its current size. Each rename and unlink stores how many
 * flushes preceded it, so a test can check ordering. start() clears the records, and stop() ends
 * recording and returns the renames.
 */
#include "support/interpose/sync_recorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace fs = std::filesystem;

namespace ms::test::sync_recorder {
namespace {

struct State {
    std::mutex mutex;
    bool recording = false;
    std::map<std::string, off_t> flushed; // path -> size when it was flushed
    // Every flush in order, repeats included; its size at the time of a rename or unlink becomes
    // that record's flushesBefore.
    std::vector<std::string> flushes;
    std::vector<Rename> renames;
    std::vector<Unlink> unlinks;
};

State& state()
{
    static State* s = new State; // never destroyed: calls may come during exit
    return *s;
}

std::string canonical(const char* path)
{
    std::error_code ec;
    const fs::path result = fs::canonical(path, ec);
    // Falls back to the path as given when it cannot be resolved, for example when it does not
    // exist.
    return ec ? std::string(path) : result.string();
}

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

void noteFlush(int fd)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.recording)
        return;
    const int savedErrno = errno;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    struct stat st {};
    if (length > 0 && ::fstat(fd, &st) == 0) {
        // A repeated flush of the same path replaces the stored size with the current one.
        s.flushed[std::string(target, static_cast<size_t>(length))] = st.st_size;
        s.flushes.emplace_back(target, static_cast<size_t>(length));
    }
    errno = savedErrno;
}

void noteRename(const char* from, const char* to)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.recording)
        return;
    const int savedErrno = errno;
    Rename rename{canonical(from), {}, false, s.flushes.size()};
    const fs::path target(to);
    std::error_code ec;
    // The target usually does not exist yet, so only its directory is resolved and the file name
    // is appended; a bare name resolves against the current directory.
    const fs::path dir = fs::canonical(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
    rename.to = ec ? std::string(to) : (dir / target.filename()).string();
    struct stat st {};
    const auto found = s.flushed.find(rename.from);
    // Runs before the real rename, so lstat still sees the source. If a flush recorded 100 bytes
    // and the file is still 100 bytes, flushedWhole is true; at 120 bytes it is false.
    rename.flushedWhole = found != s.flushed.end() && ::lstat(from, &st) == 0 && st.st_size == found->second;
    s.renames.push_back(rename);
    errno = savedErrno;
}

void noteUnlink(int dirFd, const char* path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.recording)
        return;
    const int savedErrno = errno;
    std::string full = path;
    // A relative name under a directory descriptor is joined to that directory's path; an absolute
    // name, or one relative to the current directory, is kept as given.
    if (dirFd != AT_FDCWD && path[0] != '/') {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length > 0)
            full = std::string(target, static_cast<size_t>(length)) + "/" + path;
    }
    s.unlinks.push_back({full, s.flushes.size()});
    errno = savedErrno;
}

} // namespace

void start()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.flushed.clear();
    s.flushes.clear();
    s.renames.clear();
    s.unlinks.clear();
    s.recording = true;
}

std::vector<Rename> stop()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording = false;
    return s.renames;
}

std::vector<std::string> flushes()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.flushes;
}

std::vector<Unlink> unlinks()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.unlinks;
}

} // namespace ms::test::sync_recorder

extern "C" int fsync(int fd)
{
    static auto* real = ms::test::sync_recorder::next<int(int)>("fsync");
    const int result = real(fd);
    if (result == 0)
        ms::test::sync_recorder::noteFlush(fd);
    return result;
}

extern "C" int fdatasync(int fd)
{
    static auto* real = ms::test::sync_recorder::next<int(int)>("fdatasync");
    const int result = real(fd);
    if (result == 0)
        ms::test::sync_recorder::noteFlush(fd);
    return result;
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    static auto* real = ms::test::sync_recorder::next<int(const char*, const char*)>("rename");
    // Noted before the real call, because the source must still exist to be resolved; a rename
    // that then fails is recorded too.
    ms::test::sync_recorder::noteRename(from, to);
    return real(from, to);
}

extern "C" int unlinkat(int dirFd, const char* path, int flags) noexcept
{
    static auto* real = ms::test::sync_recorder::next<int(int, const char*, int)>("unlinkat");
    const int result = real(dirFd, path, flags);
    // Recorded only after success; the flags are not examined, so removed directories are recorded
    // as well.
    if (result == 0)
        ms::test::sync_recorder::noteUnlink(dirFd, path);
    return result;
}

extern "C" int unlink(const char* path) noexcept
{
    static auto* real = ms::test::sync_recorder::next<int(const char*)>("unlink");
    const int result = real(path);
    if (result == 0)
        ms::test::sync_recorder::noteUnlink(AT_FDCWD, path);
    return result;
}
