/*
 * Implements the facade's status and repository methods. Each builds a short-lived StatusService
 * or RepoService around the one shared REST client and returns its record. The certificate
 * download and the enable and disable methods first run StagedRecovery::recoverLibrary.
 */
#include "api/morvek_license.h"

#include "client/morvek_client.h"
#include "foundation/durable/staged_recovery.h"
#include "services/repo_service.h"
#include "services/status_service.h"

namespace MorvekSubscription {

// The one client created here is shared by every service the facade builds, so a setting made on
// it stays in place for later calls.
MorvekLicense::MorvekLicense() : m_client(std::make_shared<MorvekClient>()) {}

ClientStatus MorvekLicense::clientStatus()
{
    StatusService service(m_client);
    return service.clientStatus();
}

ProductStatus MorvekLicense::productStatus(const std::string& productId)
{
    StatusService service(m_client);
    return service.productStatus(productId);
}

InterfaceCandidates::Repos::Status MorvekLicense::reposGetCertificate()
{
    InterfaceCandidates::Repos::Status status;
    utils::StagedRecovery::recoverLibrary();
    // Switches the shared client to consumer-certificate authorization before the download, with
    // the other two fields empty.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    RepoService service(m_client);
    // downloadingCertificates writes its text into status.message, and its bool becomes code 0 or
    // 1.
    status.code = service.downloadingCertificates(status.message) ? 0 : 1;
    return status;
}

InterfaceCandidates::Repos::Status MorvekLicense::reposListAvailable(InterfaceCandidates::Repos::RepoListTypes types)
{
    RepoService service(m_client);
    return service.reposListAvailable(types);
}

InterfaceCandidates::Repos::Status MorvekLicense::reposEnable(const std::string& name)
{
    utils::StagedRecovery::recoverLibrary();
    RepoService service(m_client);
    return service.enableRepo(name);
}

InterfaceCandidates::Repos::Status MorvekLicense::reposDisable(const std::string& name)
{
    utils::StagedRecovery::recoverLibrary();
    RepoService service(m_client);
    return service.disableRepo(name);
}

} // namespace MorvekSubscription
