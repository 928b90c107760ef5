#include "morvek-subscription/interface_candidates.h"

#include "api/last_catch.h"
#include "api/morvek_license.h"
#include "apt/repos_manager.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "services/repo_service.h"

namespace InterfaceCandidates {

void logVerbose(bool verbose)
{
    MorvekSubscription::lastCatch(
        "logVerbose", [verbose] { Logger::setVerbose(verbose); }, [](const std::string&) {});
}

namespace {

Repos::Status reposFailure(const std::string& message)
{
    Repos::Status status;
    status.code = 1;
    status.message = message;
    return status;
}

} // namespace

Repos::Status reposGetCertificate()
{
    return MorvekSubscription::lastCatch(
        "reposGetCertificate",
        [] { return Singleton<MorvekSubscription::MorvekLicense>::instance()->reposGetCertificate(); },
        reposFailure);
}

Repos::Status reposCommand(const std::string& name, Repos::Command command)
{
    return MorvekSubscription::lastCatch(
        "reposCommand",
        [&name, command] {
            auto* facade = Singleton<MorvekSubscription::MorvekLicense>::instance();
            return command == Repos::Command::Enable ? facade->reposEnable(name) : facade->reposDisable(name);
        },
        reposFailure);
}

Repos::Status reposStatus(Repos::RepoListTypes type)
{
    return MorvekSubscription::lastCatch(
        "reposStatus",
        [type] {
            Repos::Status status;
            status.message = I18n("Success").str();
            MorvekSubscription::ReposManager manager;
            manager.parse();
            switch (type) {
            case Repos::RepoListTypes::Available:
                return Singleton<MorvekSubscription::MorvekLicense>::instance()->reposListAvailable(
                    Repos::RepoListTypes::Available);
            case Repos::RepoListTypes::Enabled:
                status.repos = toReposInfo(manager.enabledRepos());
                break;
            case Repos::RepoListTypes::Disabled:
                status.repos = toReposInfo(manager.disabledRepos());
                break;
            case Repos::RepoListTypes::All:
                status.repos = toReposInfo(manager.repos());
                if (status.repos.empty()) {
                    status.code = 1;
                    status.message = I18n("There are no repositories available").str();
                }
                break;
            }
            return status;
        },
        reposFailure);
}

std::map<std::string, Repos::Status::Info>
toReposInfo(const std::vector<MorvekSubscription::Repository>& repositories)
{
    return MorvekSubscription::lastCatch(
        "toReposInfo",
        [&repositories] {
            std::map<std::string, Repos::Status::Info> converted;
            for (const auto& repository : repositories) {
                auto entry = MorvekSubscription::RepoService::convertRepo2Info(repository);
                converted[entry.first] = std::move(entry.second);
            }
            return converted;
        },
        [](const std::string&) { return std::map<std::string, Repos::Status::Info>(); });
}

} // namespace InterfaceCandidates

namespace InterfaceCandidates {

namespace {

ServiceStatus failedService(const std::string& message)
{
    ServiceStatus status;
    status.code = 1;
    status.message = message;
    return status;
}

} // namespace

ServiceStatus clear()
{
    return MorvekSubscription::lastCatch(
        "clear", [] { return Singleton<MorvekSubscription::MorvekLicense>::instance()->clear(); },
        failedService);
}

ServiceStatus healthCheck()
{
    return MorvekSubscription::lastCatch(
        "healthCheck", [] { return Singleton<MorvekSubscription::MorvekLicense>::instance()->healthCheck(); },
        failedService);
}

} // namespace InterfaceCandidates
