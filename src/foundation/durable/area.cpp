/*
 * Admits only a single path component other than "." and "..", and in a shared area only the
 * listed names.
 */
#include "foundation/durable/area.h"

#include <algorithm>

namespace utils {

bool Area::admits(const std::string& name) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    return !shared || std::find(ownNames.begin(), ownNames.end(), name) != ownNames.end();
}

} // namespace utils
