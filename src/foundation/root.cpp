#include "foundation/root.h"

#include <unistd.h>

namespace utils {
namespace {

// A function-local static, so the default test exists before any caller,
// whatever order the library's files are initialised in.
std::function<bool()>& handler()
{
    static std::function<bool()> g_isRootHandler = [] { return getuid() == 0; };
    return g_isRootHandler;
}

} // namespace

void setIsRoot(const std::function<bool()>& newHandler)
{
    handler() = newHandler;
}

bool isRoot()
{
    return handler()();
}

bool isRoot(I18n& message)
{
    const bool root = isRoot();
    if (!root)
        message = I18n("Insufficient user privileges (use sudo)");
    return root;
}

} // namespace utils
