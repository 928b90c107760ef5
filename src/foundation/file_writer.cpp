#include "foundation/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace fs = std::filesystem;

namespace utils {
namespace {

bool writeAll(int fd, const std::string& content)
{
    const char* data = content.data();
    size_t left = content.size();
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

} // namespace

std::optional<fs::path> stageFile(const fs::path& target, const std::string& content, mode_t mode)
{
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // A leading dot keeps apt (and most other readers of drop-in folders)
    // from picking up the file before it is complete.
    std::string name = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');

    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const fs::path staged(buffer.data());

    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(staged.c_str());
        return std::nullopt;
    }
    return staged;
}

bool commitFile(const fs::path& staged, const fs::path& target)
{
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

} // namespace utils
