/*
 * Performs the registration step that follows this state: it logs the server address, installs the
 * credentials, downloads the intermediate certificates, and moves the service to IntermediateState
 * only when the download succeeds.
 */
#include "services/unregister_state.h"

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "services/intermediate_certificates_service.h"
#include "services/intermediate_state.h"
#include "services/register_service.h"

#include <string>

namespace MorvekSubscription {

void UnregisterState::intermediate(RegisterService* service)
{
    const Config* config = Singleton<Config>::instance();
    Logger::print(Logger::Info, I18n("Registering to"),
                  config->baseUrl() + ":" + std::to_string(config->port()) + config->prefix());

    service->installCredentials();
    // On failure, m_message records the reason and the service keeps this state.
    if (!IntermediateCertificatesService(m_client).downloadIntermediatesCertificates()) {
        m_message = I18n("Could not download intermediate certificates").str();
        return;
    }
    service->setState(std::make_unique<IntermediateState>());
}

} // namespace MorvekSubscription
