#include "foundation/at_return.h"

#include "foundation/logger.h"

namespace utils {

AtReturn::AtReturn(const std::function<void()>& action)
    : m_action(action)
{
}

AtReturn::~AtReturn()
{
    if (!m_action)
        return;
    // A cleanup that fails must not take the host process down with it.
    try {
        m_action();
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, "Cleanup failed:", std::string(e.what()));
    } catch (...) {
        Logger::print(Logger::Error, "Cleanup failed");
    }
}

void AtReturn::set(const std::function<void()>& action)
{
    m_action = action;
}

} // namespace utils
