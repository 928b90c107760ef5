#include "foundation/durable/made_directories.h"

#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace utils {
namespace {

bool isDirectory(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Through a descriptor of the directory itself, so that whatever took its
// name since it was made is left alone.
bool setExactMode(const fs::path& dir, mode_t mode)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool changed = ::fchmod(fd, mode) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return changed;
}

} // namespace

bool makeParentDirectories(const fs::path& target, mode_t mode, std::vector<fs::path>* made, std::string* error)
{
    std::vector<fs::path> missing;
    struct stat info {};
    for (fs::path dir = target.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &info) == 0)
            break;
        if (errno != ENOENT) {
            if (error != nullptr)
                *error = failureOf(dir);
            return false;
        }
        missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        ChangeLock::noteMadeDirectory(*it);
        if (::mkdir(it->c_str(), mode) != 0) {
            // Another process made it in the meantime: it is there, but it
            // is not ours to remove again.
            if (errno == EEXIST && isDirectory(*it))
                continue;
            if (error != nullptr)
                *error = failureOf(*it);
            return false;
        }
        if (made != nullptr)
            made->push_back(*it);
        // The host program's umask must not decide who reaches the files:
        // apt reads the repository certificates as _apt, and a umask of 0
        // would leave the directory open to every user's writes.
        if (!setExactMode(*it, mode)) {
            if (error != nullptr)
                *error = failureOf(*it);
            return false;
        }
    }
    return true;
}

} // namespace utils
