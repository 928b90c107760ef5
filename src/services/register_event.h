#pragma once

#include "foundation/i18n.h"
#include "foundation/logger.h"

#include <string>

namespace MorvekSubscription {

// Logs a registration outcome and emits it as a "register" system event
// with the consumer's uuid (empty before the consumer exists).
void logRegisterEvent(Logger::MessageType level, const std::string& consumerUuid, const I18n& message);

} // namespace MorvekSubscription
