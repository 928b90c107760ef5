/*
 * Sends one registration outcome to the log and, with the consumer uuid and the message text, as a
 * system event.
 */
#include "services/register_event.h"

namespace MorvekSubscription {

void logRegisterEvent(Logger::MessageType level, const std::string& consumerUuid, const I18n& message)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "register"}, {"consumer_uuid", consumerUuid}, {"text", message.str()}});
}

} // namespace MorvekSubscription
