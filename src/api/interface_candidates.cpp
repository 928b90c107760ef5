/*
 * Exports the InterfaceCandidates functions: logging verbosity, repository certificate download,
 * enabling and disabling repositories, repository listings, configuration commands, removal by
 * pool, clearing and the health check. Each function runs its work inside
 * MorvekSubscription::lastCatch, so an escaping exception is logged and becomes a failure record
 * carrying the logged text (code 1, or ProductStatus::Error for removeByPool). Certificate, enable
 * and disable, the available listing, configuration, removal, clear and health check go to the
 * process-wide MorvekLicense facade through Singleton. The enabled, disabled and all listings
 * instead parse the sources with a local ReposManager and convert its entries through toReposInfo.
 */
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
    // The error handler ignores the message: a failure to change verbosity is logged by lastCatch
    // and otherwise dropped, since the function returns nothing.
    MorvekSubscription::lastCatch(
        "logVerbose", [verbose] { Logger::setVerbose(verbose); }, [](const std::string&) {});
}

namespace {

// Error builder for every Repos::Status function here: code 1 and the logged exception text, with
// no repos or details.
constexpr auto reposFailure = MorvekSubscription::failedRecord<Repos::Status, 1>;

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
            // Any command other than Enable disables.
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
            // Preset for the Enabled and Disabled branches, which report success even when their
            // list is empty; only All turns an empty list into a failure.
            status.message = I18n("Success").str();
            MorvekSubscription::ReposManager manager;
            manager.parse();
            switch (type) {
            case Repos::RepoListTypes::Available:
                // Available comes from the facade's RepoService, not from the locally parsed
                // sources.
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
                // toReposInfo returns an empty map when its conversion throws, so a conversion
                // failure also ends here as code 1.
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
                // convertRepo2Info gives a key and an Info; two repositories with the same key
                // leave only the later one in the map.
                auto entry = MorvekSubscription::RepoService::convertRepo2Info(repository);
                converted[entry.first] = std::move(entry.second);
            }
            return converted;
        },
        [](const std::string&) { return std::map<std::string, Repos::Status::Info>(); });
}


namespace {

// Set and Get name one option; both need its section and key.
bool hasOption(const std::pair<std::string, std::string>& option, ConfigStatus& status)
{
    // Example: ("a", "") fails with code 1 and the message below; only a section and a key that
    // are both non-empty pass.
    if (!option.first.empty() && !option.second.empty())
        return true;
    status.code = 1;
    status.message = I18n("Option section and/or key are empty").str();
    return false;
}

ConfigStatus runConfigCommand(ConfigStatus::Command command, const std::pair<std::string, std::string>& option,
                              const std::string& value)
{
    ConfigStatus status;
    status.message = I18n("Success").str();
    auto* facade = Singleton<MorvekSubscription::MorvekLicense>::instance();
    switch (command) {
    case ConfigStatus::Command::Set:
        if (!hasOption(option, status))
            break;
        // On success the value is echoed both as status.value and as the one entry of
        // status.options.
        if (!facade->configSet(option.first, option.second, value)) {
            status.code = 1;
            status.message = I18n("Cannot set option").str();
            break;
        }
        status.value = value;
        status.options[option] = value;
        break;
    case ConfigStatus::Command::Get: {
        if (!hasOption(option, status))
            break;
        const auto current = facade->configGet(option.first, option.second);
        // An empty optional means the option could not be read; an option that exists with an
        // empty value still succeeds.
        if (!current) {
            status.code = 1;
            status.message = I18n("Cannot get option").str();
            break;
        }
        status.value = *current;
        status.options[option] = *current;
        break;
    }
    case ConfigStatus::Command::Save:
        // The message pointer lets the save write its own text into status.message, over the
        // preset "Success".
        if (!facade->configSave(&status.message))
            status.code = 1;
        break;
    case ConfigStatus::Command::List:
        status.options = facade->configList();
        if (status.options.empty()) {
            status.code = 1;
            status.message = I18n("Cannot get config").str();
            break;
        }
        // value is the first option in (section, key) order; e.g. {("a","k"):"1", ("b","k"):"2"}
        // gives "1".
        status.value = status.options.begin()->second;
        break;
    case ConfigStatus::Command::Validate:
        // status.options is handed to the facade as its errors map, so whatever it records there
        // is returned to the caller.
        if (facade->configValidate(&status.options)) {
            status.message = I18n("Config file is valid").str();
        } else {
            status.code = 1;
            status.message = I18n("Config has invalid options").str();
        }
        break;
    // A command value outside the enumeration returns code 0 and "Success" with nothing done.
    default:
        break;
    }
    return status;
}

// Shared by clear and healthCheck: code 1 with the logged exception text.
constexpr auto failedService = MorvekSubscription::failedRecord<ServiceStatus, 1>;

} // namespace

ConfigStatus config(ConfigStatus::Command command, const std::pair<std::string, std::string>& option,
                    const std::string& value)
{
    // Failed branches already return records; this only turns an escaping exception into code 1.
    return MorvekSubscription::lastCatch(
        "config", [&] { return runConfigCommand(command, option, value); },
        MorvekSubscription::failedRecord<ConfigStatus, 1>);
}

MorvekSubscription::ProductStatus removeByPool(const std::string& poolId)
{
    return MorvekSubscription::lastCatch(
        "removeByPool",
        [&poolId] {
            return Singleton<MorvekSubscription::MorvekLicense>::instance()->removeByPool(poolId);
        },
        MorvekSubscription::failedRecord<MorvekSubscription::ProductStatus,
                                         MorvekSubscription::ProductStatus::Error>);
}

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
