/*
 * Replaces a file's whole content by creating a temporary file beside it, filling it and renaming
 * it into place.
 */
#include "support/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ms::test {

bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode, std::string& error)
{
    const std::filesystem::path target = std::filesystem::absolute(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    // Keeping the temporary file in the target's directory lets rename replace the target within
    // one file system.
    std::string temporary = (target.parent_path() / ".testpki-XXXXXX").string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // fchmod on the open descriptor sets the final mode exactly: the umask does not apply to it,
    // and mkstemp's own mode is replaced.
    const bool moded = fchmod(fd, mode) == 0;
    FILE* out = fdopen(fd, "wb");
    const bool written = out && moded && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = out ? std::fclose(out) == 0 : ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace ms::test
