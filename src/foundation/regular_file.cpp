/*
 * POSIX helpers that open a path once and check through fstat on that same descriptor that it is a
 * regular file. They then read it in 64 KiB chunks up to a size limit, and keep errno from the
 * failing step across close.
 */
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace utils {

int openRegularFile(const std::filesystem::path& path, Links links)
{
    const int nofollow = links == Links::Refused ? O_NOFOLLOW : 0;
    // O_NONBLOCK keeps opening a FIFO or device from blocking, and O_NOFOLLOW makes the open fail
    // when the last path component is a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow);
    if (fd < 0)
        return -1;
    struct stat info {};
    const bool stated = ::fstat(fd, &info) == 0;
    if (stated && S_ISREG(info.st_mode))
        return fd;
    // errno comes from fstat when fstat failed, otherwise it is EINVAL; it is saved because close
    // may overwrite it.
    const int reason = stated ? EINVAL : errno;
    ::close(fd);
    errno = reason;
    return -1;
}

bool readPieces(int fd, const std::function<bool(const char* data, std::size_t size)>& take)
{
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0)
            return true;
        if (got < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR)
                continue;
            return false;
        }
        // A false from take ends the read with true, so readRest tells a full file from a finished
        // one by its own flag.
        if (!take(chunk, static_cast<std::size_t>(got)))
            return true;
    }
}

std::optional<std::string> readRest(int fd, std::size_t limit)
{
    std::string content;
    bool fits = true;
    const bool complete = readPieces(fd, [&](const char* data, std::size_t size) {
        // content never grows past limit, so this subtraction cannot wrap: with limit 100 and 80
        // bytes kept, a 30-byte chunk fails the test and stops the read.
        fits = size <= limit - content.size();
        if (fits)
            content.append(data, size);
        return fits;
    });
    if (!complete)
        return std::nullopt;
    if (!fits) {
        errno = EFBIG;
        return std::nullopt;
    }
    return content;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& path, Links links, std::size_t limit)
{
    const int fd = openRegularFile(path, links);
    if (fd < 0)
        return std::nullopt;
    auto content = readRest(fd, limit);
    // The errno left by readRest is kept across close.
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return content;
}

} // namespace utils
