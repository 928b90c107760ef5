#include "foundation/durable/backup_file.h"

#include "foundation/durable/file_writer.h"
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace fs = std::filesystem;

namespace utils {
namespace {

// Far more backups of one second than any host makes; the bound only keeps
// a directory full of planted names from holding the caller forever.
constexpr unsigned MAX_SUFFIX = 10000;

std::string candidate(const std::string& name, unsigned suffix)
{
    return suffix == 0 ? name : name + "." + std::to_string(suffix);
}

// link(2) fails on any existing entry, a dangling link included, so taking
// the first name it accepts can never replace anything.
std::optional<fs::path> linkUnderFreeName(const fs::path& source, const std::string& name)
{
    for (unsigned suffix = 0; suffix < MAX_SUFFIX; ++suffix) {
        const std::string target = candidate(name, suffix);
        if (::link(source.c_str(), target.c_str()) == 0)
            return fs::path(target);
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// A file bound over its path from another mount, or a file system without
// hard links: the old file can still be copied.
bool linkImpossible(int error)
{
    return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP;
}

// Where no hard link can be made, the copy is written under the first free
// name itself (O_EXCL fails on any existing entry just as link(2) does), so
// that no rename is needed: some file systems without hard links have no
// RENAME_NOREPLACE either. A copy cut short by a kill is no risk: no record
// names a backup before it is complete and on disk.
std::optional<fs::path> copyUnderFreeName(const fs::path& file, const struct stat& old, const std::string& name)
{
    const int in = openRegularFile(file);
    if (in < 0)
        return std::nullopt;
    int failure = EEXIST;
    for (unsigned suffix = 0; suffix < MAX_SUFFIX; ++suffix) {
        const std::string target = candidate(name, suffix);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno == EEXIST)
            continue;
        if (out < 0) {
            failure = errno;
            break;
        }
        bool written = true;
        const bool read = readPieces(in, [&](const char* data, size_t size) {
            written = writeAll(out, data, size);
            return written;
        });
        // chown clears set-id bits, so the mode is set after it.
        const bool ok = read && written && ::fchown(out, old.st_uid, old.st_gid) == 0 &&
                        ::fchmod(out, old.st_mode & 07777) == 0 && ::fsync(out) == 0;
        const int savedErrno = errno;
        const bool closed = ::close(out) == 0;
        ::close(in);
        if (ok && closed)
            return fs::path(target);
        ::unlink(target.c_str());
        errno = savedErrno;
        return std::nullopt;
    }
    ::close(in);
    errno = failure;
    return std::nullopt;
}

} // namespace

std::optional<fs::path> backUpFile(const fs::path& file, const std::string& name)
{
    struct stat old {};
    if (::lstat(file.c_str(), &old) != 0)
        return std::nullopt;
    if (S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        errno = EINVAL;
        return std::nullopt;
    }
    if (auto kept = linkUnderFreeName(file, name))
        return kept;
    if (S_ISLNK(old.st_mode) || !linkImpossible(errno))
        return std::nullopt;
    return copyUnderFreeName(file, old, name);
}

} // namespace utils
