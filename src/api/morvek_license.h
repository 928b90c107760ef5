#pragma once

#include "api/registration_args.h"
#include "morvek-subscription/records.h"

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

class MorvekClient;

namespace MorvekSubscription {

// The process-wide facade behind both exported families. It owns the one
// REST client of the process; each method builds one short-lived service,
// calls one operation on it and hands the result back. A method whose
// operation changes the certificate or apt directories first undoes what a
// killed process left half done there (utils::StagedRecovery).
class MorvekLicense {
public:
    MorvekLicense();

    ClientStatus clientStatus();
    ProductStatus productStatus(const std::string& productId);

    // Registration takes its texts as distinct types, so that its argument
    // order cannot be mixed up with that of the exported function.
    ClientStatus registerClient(const UserName& user, const Password& password,
                                const Organization& organization, const ServerUrl& serverUrl,
                                bool force);
    ClientStatus unregister(const std::string& serverUrl);
    InterfaceCandidates::ServiceStatus clear();
    InterfaceCandidates::ServiceStatus healthCheck();

    std::map<std::string, std::list<ProductStatus>> pools(bool available);
    AttachStatus attach(const std::string& poolId);
    AutoAttachStatus autoAttach();
    ProductStatus remove(const std::string& serial);
    ProductStatus removeByPool(const std::string& poolId);

    std::list<ProductStatus> import(const std::string& archivePath);
    bool exportData(const std::string& path, const std::set<std::string>& productIds);

    std::optional<std::string> configGet(const std::string& section, const std::string& key);
    bool configSet(const std::string& section, const std::string& key, const std::string& value);
    std::map<std::pair<std::string, std::string>, std::string> configList();
    bool configSave(std::string* error);
    bool configValidate(std::map<std::pair<std::string, std::string>, std::string>* errors);

    InterfaceCandidates::Repos::Status reposGetCertificate();
    InterfaceCandidates::Repos::Status reposListAvailable(InterfaceCandidates::Repos::RepoListTypes types);
    InterfaceCandidates::Repos::Status reposEnable(const std::string& name);
    InterfaceCandidates::Repos::Status reposDisable(const std::string& name);

    std::shared_ptr<MorvekClient> client() const { return m_client; }

private:
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
