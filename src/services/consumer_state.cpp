/*
 * Handles the repos step for a host taken to be registered. It checks registration again, reports
 * the consumer's UUID in the message and the log, and only then moves the service on to
 * ReposState.
 */
#include "services/consumer_state.h"

#include "foundation/i18n.h"
#include "foundation/singleton.h"
#include "services/register_event.h"
#include "services/register_service.h"
#include "services/repos_state.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"

namespace MorvekSubscription {

void ConsumerState::repos(RegisterService* service)
{
    // If the check fails, the service keeps this state, and the error event is logged against
    // whatever UUID is stored.
    if (!VerifyManager::isRegisteredSystem()) {
        const I18n message("The system is not registered");
        m_message = message.str();
        logRegisterEvent(Logger::Error, Singleton<Consumer>::instance()->getUuid(), message);
        return;
    }
    fillRegistredStatus();
    service->setState(std::make_unique<ReposState>());
}

void ConsumerState::fillRegistredStatus()
{
    const std::string uuid = Singleton<Consumer>::instance()->getUuid();
    const I18n message("The system has been registered with ID {}", uuid);
    m_message = message.str();
    logRegisterEvent(Logger::Info, uuid, message);
}

} // namespace MorvekSubscription
