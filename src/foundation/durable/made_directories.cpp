#include "foundation/durable/made_directories.h"

#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"

#include <sys/stat.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace utils {
namespace {

bool isDirectory(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
    }
    return true;
}

} // namespace utils
