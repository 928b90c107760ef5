/*
 * Decides what registering does with a host that may already be registered. An unregistered host
 * moves straight to UnregisterState. A registered one keeps this state with a warning unless force
 * is set. With force, it is first unregistered against the requested server URL.
 */
#include "services/checking_state.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "services/register_service.h"
#include "services/unregister_service.h"
#include "services/unregister_state.h"
#include "api/verify_manager.h"

namespace MorvekSubscription {

void CheckingState::unregister(RegisterService* service)
{
    if (!VerifyManager::isRegisteredSystem()) {
        service->setState(std::make_unique<UnregisterState>());
        return;
    }
    const RegisterServiceArguments& arguments = service->arguments();
    // Without force the service keeps this state, and m_message carries the refusal text for the
    // caller.
    if (!arguments.force) {
        const I18n message("This system is already registered. Add force to options to override");
        m_message = message.str();
        Logger::print(Logger::Warning, message);
        return;
    }
    // The unregistration logs and reports its own outcome; only a host that
    // is no longer registered goes on.
    const ClientStatus unregistered = UnregisterService(m_client).unregisterClient(arguments.serverUrl);
    if (unregistered.code != ClientStatus::NotRegistered) {
        m_message = unregistered.message;
        return;
    }
    service->setState(std::make_unique<UnregisterState>());
}

} // namespace MorvekSubscription
