#include "services/register_service.h"

#include "client/auth_info.h"
#include "client/morvek_client.h"
#include "foundation/at_return.h"
#include "foundation/logger.h"
#include "services/initial_state.h"
#include "services/organization_prompt.h"
#include "api/verify_manager.h"

#include <utility>

namespace MorvekSubscription {

RegisterService::RegisterService(std::shared_ptr<MorvekClient> client)
    : m_client(std::move(client))
{
    setState(std::make_unique<InitialState>());
}

RegisterService::~RegisterService() = default;

ClientStatus RegisterService::registerClient(const std::string& username, const std::string& password,
                                             const std::string& organization, const std::string& serverUrl,
                                             bool force)
{
    m_arguments = {username, password, organization, serverUrl, force};
    OrganizationPrompt::watchStandardStreams();
    const utils::AtReturn forget([this] {
        OrganizationPrompt::forgetStandardStreams();
        dropCredentials();
        m_arguments.password.clear();
    });

    // Each call goes to whatever state the previous one left current.
    m_state->checking(this);
    m_state->unregister(this);
    m_state->intermediate(this);
    m_state->consumerCertificate(this);
    m_state->repos(this);
    m_state->finalize(this);
    return m_state->getStatus();
}

void RegisterService::setState(std::unique_ptr<IRegisterState> next)
{
    next->setClient(m_client);
    m_state = std::move(next);
}

void RegisterService::installCredentials()
{
    m_client->setAutorizeInfo({AuthInfo::Type::UserPassword, m_arguments.username, m_arguments.password});
    m_credentialsInstalled = true;
}

// The shared client outlives the registration: the user's password must not
// stay in it for whatever the process does next. A registered host goes on
// as its consumer, any other without authentication.
void RegisterService::dropCredentials()
{
    if (!m_credentialsInstalled)
        return;
    m_credentialsInstalled = false;
    try {
        const AuthInfo::Type next = VerifyManager::isRegisteredSystem() ? AuthInfo::Type::ConsumerCertificate
                                                                        : AuthInfo::Type::None;
        m_client->setAutorizeInfo({next, {}, {}});
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot reset the client's authentication: {}", std::string(e.what())));
    }
}

} // namespace MorvekSubscription
