#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace utils {

// Keeps what stands at file (a regular file or a symbolic link) under name,
// or under name.1, name.2, ... when that is taken: nothing already there is
// ever replaced, and file itself stays where it is. A hard link where the
// file system allows one, otherwise a complete copy with the file's mode and
// owner. Returns the path of the backup, or nothing with errno set: ENOENT
// when nothing stands at file, EISDIR when a directory does.
std::optional<std::filesystem::path> backUpFile(const std::filesystem::path& file, const std::string& name);

} // namespace utils
