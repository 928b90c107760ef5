#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace utils {

// Makes the directories missing above target with exactly the given mode
// (whatever the umask), outermost first. Under the change lock each is
// noted before it is made (ChangeLock::noteMadeDirectory), so that a
// change killed before its record names the directory does not leave it
// behind empty.
// made gets the directories this call made; one that another process made
// in the meantime is used, but is not ours to remove again. On failure
// error (when given) says why.
bool makeParentDirectories(const std::filesystem::path& target, mode_t mode, std::vector<std::filesystem::path>* made,
                           std::string* error);

} // namespace utils
