/*
 * Checks the registration input before any request: username and password must be non-empty,
 * utils::isRoot must pass and the server URL must parse. The first failing check sets m_message
 * and returns without changing state; only when all pass does the service move to CheckingState.
 */
#include "services/initial_state.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "services/checking_state.h"
#include "services/register_service.h"

namespace MorvekSubscription {

void InitialState::checking(RegisterService* service)
{
    const RegisterServiceArguments& arguments = service->arguments();
    if (arguments.username.empty()) {
        m_message = I18n("Empty username").str();
        return;
    }
    if (arguments.password.empty()) {
        m_message = I18n("Empty password").str();
        return;
    }
    I18n denied;
    if (!utils::isRoot(denied)) {
        m_message = denied.str();
        Logger::print(Logger::Error, denied);
        return;
    }
    if (!utils::parseUrl(arguments.serverUrl)) {
        const I18n message("Error parsing 'server-url' argument");
        m_message = message.str();
        Logger::print(Logger::Error, message);
        return;
    }
    service->setState(std::make_unique<CheckingState>());
}

} // namespace MorvekSubscription
