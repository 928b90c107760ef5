#include "api/last_catch.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"

#include <pthread.h>

namespace {

std::string report(const char* function, const char* what) noexcept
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

} // namespace

namespace MorvekSubscription {

std::string reportEscapedException(const char* function, const char* what) noexcept
{
    // Writing the log line may reach a cancellation point, and a
    // cancellation of the host's thread cannot unwind through here: it
    // waits until the call has returned its record.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    const bool held = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState) == 0;
    std::string reported = report(function, what);
    if (held)
        pthread_setcancelstate(cancelState, nullptr);
    return reported;
}

} // namespace MorvekSubscription
