#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace utils {

// A directory where the library replaces files, and so keeps its staged
// files, backups and records for a while: the certificate directories and
// the two of apt's directories that hold its sources file and drop-in.
// Recovery acts only on direct children of an area, never below one.
struct Area {
    std::filesystem::path dir;
    // Other programs keep files here too: only the files named in ownNames
    // are the library's to replace, and only their leftovers its to remove.
    bool shared = false;
    std::vector<std::string> ownNames;

    // Whether the file name (a direct child) is one the library may
    // replace here.
    bool admits(const std::string& name) const;
};

} // namespace utils
