#include "foundation/backup_file.h"

#include "foundation/file_writer.h"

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

// Where no hard link can be made at all, the complete copy is renamed to
// the first free name instead; RENAME_NOREPLACE fails on any existing
// entry just as link(2) does.
std::optional<fs::path> renameUnderFreeName(const fs::path& source, const std::string& name)
{
    for (unsigned suffix = 0; suffix < MAX_SUFFIX; ++suffix) {
        const std::string target = candidate(name, suffix);
        if (renameNoReplace(source.c_str(), target.c_str()) == 0)
            return fs::path(target);
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<fs::path> copyUnderFreeName(const fs::path& file, const struct stat& old, const std::string& name)
{
    const auto staged = stageCopy(name, file, old.st_mode & 07777);
    if (!staged)
        return std::nullopt;
    // chown clears set-id bits, so the mode is set again after it.
    std::optional<fs::path> kept;
    if (::chown(staged->c_str(), old.st_uid, old.st_gid) == 0 && ::chmod(staged->c_str(), old.st_mode & 07777) == 0) {
        kept = linkUnderFreeName(*staged, name);
        if (!kept && linkImpossible(errno))
            kept = renameUnderFreeName(*staged, name);
    }
    const int savedErrno = errno;
    ::unlink(staged->c_str());
    errno = savedErrno;
    return kept;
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
