#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Reading a file that is judged before it is stored: the caller opens it
// once and judges and stores what it read through that one descriptor, so
// that nothing which takes the path in between is stored in its place.
namespace utils {

// A read-only descriptor on the regular file at path, or -1 with errno
// set (EINVAL for anything but a regular file). A link is not followed,
// and the open never waits on a pipe or a device standing there.
int openRegularFile(const std::filesystem::path& path);

// Reads the file open at fd from its current offset piece by piece, never
// whole, handing each piece to take until the end or until take answers
// false. False when reading fails (errno set).
bool readPieces(int fd, const std::function<bool(const char* data, std::size_t size)>& take);

// The rest of the file open at fd, read from its current offset; nothing
// when reading fails or the file holds more than limit bytes.
std::optional<std::string> readRest(int fd, std::size_t limit);

} // namespace utils
