// The facade's operations on the host's relation to the server: making and
// ending a registration, clearing the host, checking the server.
#include "api/morvek_license.h"

#include "foundation/durable/staged_recovery.h"
#include "services/clear_service.h"
#include "services/health_service.h"
#include "services/register_service.h"
#include "services/unregister_service.h"

namespace MorvekSubscription {

ClientStatus MorvekLicense::unregister(const std::string& serverUrl)
{
    // recoverLibrary runs before the service is built, as in every operation of this file except
    // healthCheck.
    utils::StagedRecovery::recoverLibrary();
    UnregisterService service(m_client);
    return service.unregisterClient(serverUrl);
}

InterfaceCandidates::ServiceStatus MorvekLicense::clear()
{
    utils::StagedRecovery::recoverLibrary();
    // ClearService is built without m_client, unlike the other three services here.
    ClearService service;
    return service.clear();
}

InterfaceCandidates::ServiceStatus MorvekLicense::healthCheck()
{
    // There is no recoverLibrary step here, unlike the other three operations of this file.
    HealthService service(m_client);
    return service.healthCheck();
}

} // namespace MorvekSubscription

namespace MorvekSubscription {

ClientStatus MorvekLicense::registerClient(const UserName& user, const Password& password,
                                           const Organization& organization, const ServerUrl& serverUrl,
                                           bool force)
{
    utils::StagedRecovery::recoverLibrary();
    RegisterService service(m_client);
    // The named wrappers are unwrapped here. RegisterService takes user, password, organization
    // and server URL as plain strings in that order, with force passed through unchanged.
    return service.registerClient(user.str(), password.str(), organization.str(), serverUrl.str(), force);
}

} // namespace MorvekSubscription
