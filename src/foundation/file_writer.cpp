/*
 * Replaces files by writing the new content into a hidden sibling made with mkostemp, syncing it
 * and then renaming it over the target. stageFile fills that sibling from a string and stageCopy
 * from another file, both through stageWith, which unlinks the sibling when any step fails;
 * commitFile does the rename, and writeFileAtomic runs the two in turn.
 */
#include "foundation/file_writer.h"

#include "foundation/leftover_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;

namespace utils {
namespace {

// Loops until every byte is written, since write may take fewer than asked; an interrupted write
// is retried, and any other error returns false with errno from write. Zero bytes succeed at once.
bool writeAll(int fd, const char* data, size_t left)
{
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Creates the hidden file beside target, lets fill write into it, then
// syncs and closes it; removes it again when any step fails.
template <typename Fill>
std::optional<fs::path> stageWith(const fs::path& target, mode_t mode, Fill fill)
{
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // A leading dot keeps apt (and most other readers of drop-in folders)
    // from picking up the file before it is complete.
    std::string name = (dir / LeftoverName::stagedTemplate(target.filename().string())).string();
    // mkostemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy
    // of the name.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');

    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const fs::path staged(buffer.data());

    // mkostemp creates the file as 0600, so the requested mode is set before any content goes in;
    // fsync puts the content on disk before a rename can make it the target. Evaluation stops at
    // the first failing step.
    bool ok = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
    // close and unlink may change errno, so the failing step's value is kept and handed back to
    // the caller.
    const int savedErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(staged.c_str());
        errno = savedErrno;
        return std::nullopt;
    }
    return staged;
}

} // namespace

std::optional<fs::path> stageFile(const fs::path& target, const std::string& content, mode_t mode)
{
    return stageWith(target, mode, [&content](int fd) { return writeAll(fd, content.data(), content.size()); });
}

std::optional<fs::path> stageCopy(const fs::path& target, const fs::path& source, mode_t mode)
{
    // O_NOFOLLOW makes open fail when source is a symbolic link.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return std::nullopt;
    auto staged = stageWith(target, mode, [in](int out) {
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(in, chunk, sizeof chunk);
            if (got == 0)
                return true;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (!writeAll(out, chunk, static_cast<size_t>(got)))
                return false;
        }
    });
    const int savedErrno = errno;
    ::close(in);
    errno = savedErrno;
    return staged;
}

bool commitFile(const fs::path& staged, const fs::path& target)
{
    // The staged file sits in the target's directory, so rename replaces the target in one step;
    // when it fails, the staged file is removed so nothing is left behind.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        ::unlink(staged.c_str());
        return false;
    }
    return true;
}

bool writeFileAtomic(const fs::path& target, const std::string& content, mode_t mode)
{
    const auto staged = stageFile(target, content, mode);
    return staged && commitFile(*staged, target);
}

bool writeAll(int fd, const std::string& content)
{
    return writeAll(fd, content.data(), content.size());
}

} // namespace utils
