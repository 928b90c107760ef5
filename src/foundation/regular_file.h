#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Reading a file that is judged before it is stored: the caller opens it
// once and judges and stores what it read through that one descriptor, so
// that nothing which takes the path in between is stored in its place.
namespace utils {

// Whether a link at the path is refused (the file must stand there
// itself) or followed to the file it leads to.
enum class Links { Refused, Followed };

// A read-only descriptor on the regular file at path, or -1 with errno
// set (EINVAL for anything but a regular file). The open never waits on a
// pipe or a device standing there.
int openRegularFile(const std::filesystem::path& path, Links links = Links::Refused);

// Reads the file open at fd from its current offset piece by piece, never
// whole, handing each piece to take until the end or until take answers
// false. False when reading fails (errno set).
bool readPieces(int fd, const std::function<bool(const char* data, std::size_t size)>& take);

// The rest of the file open at fd, read from its current offset; nothing
// when reading fails or the file holds more than limit bytes.
std::optional<std::string> readRest(int fd, std::size_t limit);

// The whole regular file at path through one such descriptor: nothing
// when it cannot be opened or read, is no regular file (a FIFO is never
// waited on) or holds more than limit bytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, Links links,
                                           std::size_t limit = SIZE_MAX);

} // namespace utils
