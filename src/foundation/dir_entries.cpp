/*
 * Wraps std::filesystem status lookups and directory iteration in calls that never throw and
 * report failures through the error code.
 */
#include "foundation/dir_entries.h"

namespace fs = std::filesystem;

namespace utils {

bool entryExists(const fs::path& path, std::error_code& ec, bool followLinks)
{
    ec.clear();
    const fs::file_status status = followLinks ? fs::status(path, ec) : fs::symlink_status(path, ec);
    // not_found may arrive with ec set; clearing it makes absence a plain false, not an error.
    if (status.type() == fs::file_type::not_found) {
        ec.clear();
        return false;
    }
    return !ec && status.type() != fs::file_type::none;
}

std::vector<fs::directory_entry> listDirectory(const fs::path& dir, std::error_code& ec)
{
    ec.clear();
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec);
    // The first failed increment ends the loop, keeping the entries read before it.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    return entries;
}

} // namespace utils
