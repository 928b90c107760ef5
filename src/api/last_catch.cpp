#include "api/last_catch.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"

namespace MorvekSubscription {

std::string reportEscapedException(const char* function, const char* what) noexcept
{
    try {
        const std::string reason = what ? what : "unknown exception";
        const I18n message("Unexpected error in {}: {}", function, reason);
        try {
            Logger::print(Logger::Error, message);
        } catch (...) {
            // A log sink that fails must not cost the caller its error record.
        }
        return message.str();
    } catch (...) {
        return {};
    }
}

} // namespace MorvekSubscription
