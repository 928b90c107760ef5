#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

// The library's one way to ask whether something is at a path and to list
// a directory. Neither throws; both tell "not there" apart from "could not
// look" through the error code.
namespace utils {

// True when something is at path. False with ec clear when nothing is
// (ENOENT, ENOTDIR); false with ec set when the file system could not
// tell (EACCES on a parent, EIO, ...). With followLinks a link counts as
// the entry it points to, so a dangling link is "nothing"; without, the
// link itself is the entry.
bool entryExists(const std::filesystem::path& path, std::error_code& ec, bool followLinks = true);

// The entries directly inside dir, in the order the file system gives
// them. Any failure, at the start or in the middle, sets ec (a missing
// directory gives no_such_file_or_directory); the entries read until then
// are still returned, for callers that keep what they could read.
std::vector<std::filesystem::directory_entry> listDirectory(const std::filesystem::path& dir,
                                                            std::error_code& ec);

} // namespace utils
