#include "services/repo_service.h"

#include "apt/apt_config.h"
#include "apt/apt_sources_parser.h"
#include "apt/repos_manager.h"
#include "client/morvek_client.h"
#include "foundation/durable/change_lock.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_file_set.h"
#include "foundation/utils.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <map>
#include <set>

namespace MorvekSubscription {

namespace {

using Status = RepoService::Status;

constexpr int ENABLED_BIT = 1;
constexpr int DISABLED_BIT = 2;

int bits(RepoService::ListTypes types)
{
    return static_cast<int>(types);
}

void logRepoEvent(const std::set<std::string>& names, const std::string& message)
{
    Logger::print(Logger::Info, message);
    for (const auto& name : names)
        Logger::systemEvent(Logger::Info, {{"action", "repo"}, {"repo_id", name}, {"text", message}});
}

AptConfig* dropIn()
{
    return Singleton<AptConfig>::instance();
}

// Enters the URI's host into the drop-in, or with files stages the new
// drop-in there. A host that is there already (another repository on the
// same host, or an earlier registration) is what was asked for, and so is
// one that another apt file gives a client certificate: apt reaches the
// repository with that one. Anything the drop-in refuses or fails to
// write is not.
bool enterHost(const std::string& uri, const std::string& certPath, const std::string& keyPath,
               utils::StagedFileSet* files = nullptr)
{
    if (dropIn()->hasHost(uri))
        return true;
    if (dropIn()->aptHasHost(uri)) {
        Logger::print(Logger::Info, I18n("The apt configuration already names a client certificate for {}",
                                         dropIn()->hostOf(uri).value_or(uri)));
        return true;
    }
    return files != nullptr ? dropIn()->addRepo(uri, certPath, keyPath, *files)
                            : dropIn()->addRepo(uri, certPath, keyPath);
}

// Stages the removal of the host of a disabled entry unless another
// enabled entry of the library's sources file still needs it. A host that
// is not in the drop-in has nothing to remove.
bool releaseHost(const Repository& disabled, const std::vector<Repository>& enabled, utils::StagedFileSet& files)
{
    const auto host = dropIn()->hostOf(disabled.uri());
    if (!host || !dropIn()->hasHost(disabled.uri()))
        return true;
    for (const auto& entry : enabled) {
        if (dropIn()->hostOf(entry.uri()) == host)
            return true;
    }
    return dropIn()->removeRepo(disabled.uri(), files);
}

// Puts the sources file and the drop-in in place together. When that
// fails both stay as they were, and status says the change did not happen;
// unless an old file could not be put back either: then status says that
// too (the set has logged where the old copy waits to be put back).
bool commitTogether(utils::StagedFileSet& files, const I18n& failure, Status& status)
{
    std::string error;
    if (files.commit(&error))
        return true;
    Logger::print(Logger::Error, failure, error);
    status.message = files.oldFilesRestored()
                         ? failure.str()
                         : I18n("{}: its old apt files could not all be put back yet; the library puts them back "
                                "at its next start or change",
                                failure)
                               .str();
    return false;
}

Status startedWithName(const std::string& name)
{
    Status status;
    status.code = 1;
    status.repos.emplace(name, Status::Info{});
    return status;
}

// The root test and the look-up that enabling and disabling share: the
// library's entry of that name, or nothing with the reason in status. The
// files are read under the change lock (held by the caller), so that a
// change another process makes meanwhile is never lost.
std::optional<Repository> managedEntry(const std::string& name, ReposManager& manager, Status& status,
                                       const utils::ChangeLock& lock)
{
    I18n refusal;
    if (!utils::isRoot(refusal)) {
        status.message = refusal.str();
        Logger::print(Logger::Error, refusal);
        return std::nullopt;
    }
    if (!lock) {
        status.message = lock.failure().str();
        Logger::print(Logger::Error, lock.failure());
        return std::nullopt;
    }
    manager.parse();
    auto entry = manager.getByName(name);
    if (!entry) {
        const I18n message("Сan't find a repository with the name {}", name);
        status.message = message.str();
        Logger::print(Logger::Error, message);
    }
    return entry;
}

// What apt would lack to reach the repositories, each logged.
std::vector<std::string> missingFiles(const std::string& certPath, const std::string& keyPath)
{
    std::vector<I18n> messages;
    if (certPath.empty())
        messages.emplace_back("Cannot find the repo certificate");
    if (keyPath.empty())
        messages.emplace_back("Cannot find the repo key");
    std::vector<std::string> missing;
    for (const auto& message : messages) {
        Logger::print(Logger::Error, message);
        missing.push_back(message.str());
    }
    return missing;
}

// The quotes of a value quoted as a whole; nothing else is unescaped.
std::string unquoted(const std::string& value)
{
    if (!value.empty() && value.front() == '"' && value.back() == '"')
        return value.size() < 2 ? std::string() : value.substr(1, value.size() - 2);
    return value;
}

} // namespace

RepoService::RepoService(std::shared_ptr<MorvekClient> client)
    : m_client(std::move(client))
{
}

bool RepoService::isRegistred(std::string& error) const
{
    if (VerifyManager::isRegisteredSystem())
        return true;
    error = I18n("The system is not registered").str();
    return false;
}

std::pair<std::string, Status::Info> RepoService::convertRepo2Info(const Repository& repository)
{
    Status::Info info;
    info.uri = repository.uri();
    info.options = repository.options();
    info.enable = repository.enable() ? 1 : 0;
    info.suite = repository.suite();
    info.components = repository.components();
    return {repository.name(), info};
}

std::string RepoService::releaseCodeName(const std::string& osReleasePath)
{
    std::map<std::string, std::string> fields;
    for (const auto& line : utils::readFile(osReleasePath).second) {
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        fields[line.substr(0, equals)] = unquoted(line.substr(equals + 1));
    }
    const auto found = fields.find("VERSION_CODENAME");
    return found == fields.end() ? std::string() : found->second;
}

std::optional<std::vector<Repository>> RepoService::getAvailableRepos(const std::string& owner,
                                                                      std::string& error)
{
    auto response = m_client->repositories(owner);
    if (response.status_code() != web::http::status_codes::OK) {
        m_client->getResponseError(response, error);
        Logger::print(Logger::Error, I18n("Cannot get the repository list:"), error);
        return std::nullopt;
    }

    // A reply that is not the list we expect must not leave this call as an
    // exception: the JSON reader throws on a wrong type, the HTTP library on
    // a body that does not parse.
    std::vector<Repository> entries;
    try {
        const auto reply = response.extract_json().get();
        entries = AptSourcesParser::parseJson(reply.as_object());
    } catch (const web::http::http_exception& e) {
        const I18n message("HTTP exception: {}", std::string(e.what()));
        error = message.str();
        Logger::print(Logger::Error, message);
        return std::nullopt;
    } catch (const std::exception& e) {
        const I18n message("Invalid repository list from the server: {}", std::string(e.what()));
        error = message.str();
        Logger::print(Logger::Error, message);
        return std::nullopt;
    }

    std::vector<Repository> repositories;
    for (auto& entry : entries) {
        if (!entry.valid()) {
            Logger::print(Logger::Warning, I18n("Refused a repository of the server's list"));
            continue;
        }
        repositories.push_back(std::move(entry));
    }
    return repositories;
}

Status RepoService::reposListAvailable(ListTypes types)
{
    Status status;
    status.code = 1;
    if (!isRegistred(status.message))
        return status;

    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const std::string owner = Singleton<Consumer>::instance()->getOwner();
    const auto available = getAvailableRepos(owner, status.message);
    if (!available)
        return status;

    ReposManager manager;
    manager.parse();
    status.code = 0;
    const int filter = bits(types);
    for (const auto& repository : *available) {
        auto entry = convertRepo2Info(repository);
        const auto local = manager.getByName(repository.name());
        entry.second.enable = local ? (local->enable() ? 1 : 0) : -1;
        const bool wanted = filter == 0 || (entry.second.enable != 0 && (filter & ENABLED_BIT) != 0)
                         || (entry.second.enable == 0 && (filter & DISABLED_BIT) != 0);
        if (wanted)
            status.repos.emplace(std::move(entry));
    }
    return status;
}

Status RepoService::reposList(ListTypes types)
{
    Status status;
    status.code = 1;
    ReposManager manager;
    manager.parse();
    std::vector<Repository> listed;
    if ((bits(types) & ENABLED_BIT) != 0)
        listed = manager.enabledRepos();
    if ((bits(types) & DISABLED_BIT) != 0) {
        const auto disabled = manager.disabledRepos();
        listed.insert(listed.end(), disabled.begin(), disabled.end());
    }
    for (const auto& repository : listed)
        status.repos.emplace(convertRepo2Info(repository));
    status.code = 0;
    return status;
}

Status RepoService::enableRepo(const std::string& name)
{
    Status status = startedWithName(name);
    ReposManager manager;
    const utils::ChangeLock lock;
    const auto entry = managedEntry(name, manager, status, lock);
    if (!entry)
        return status;

    // The sources file and the drop-in are staged first and change only
    // together: apt must never be told of a repository it cannot reach,
    // nor keep a host for an entry that stayed off. The set renames in the
    // order things were staged, so the host is staged before the entry:
    // between the two renames apt sees a client certificate for a host no
    // enabled entry uses yet, never an enabled entry without one.
    utils::StagedFileSet files;
    const bool https = dropIn()->takesClientCertificate(entry->uri());
    const std::string certPath = https ? getCertPath() : std::string();
    const std::string keyPath = https ? getKeyPath() : std::string();
    const bool complete = !certPath.empty() && !keyPath.empty();
    const bool hostStaged = https && complete && enterHost(entry->uri(), certPath, keyPath, &files);

    const I18n notEnabled("Could not enable repository {}", name);
    const auto result = manager.enable(name, files);
    if (!result.ok) {
        status.message = result.message.str();
    } else if (!https) {
        // apt presents no client certificate of the drop-in here (plain
        // http, or files fetched from the mirrors a list names): the entry
        // is all it needs.
        if (commitTogether(files, notEnabled, status)) {
            status.message = I18n("Enabled repository {}", name).str();
            status.code = 0;
        }
    } else if (!complete) {
        // The entry is switched on all the same; the key's absence is the
        // last word when both are missing.
        const auto missing = missingFiles(certPath, keyPath);
        if (commitTogether(files, notEnabled, status))
            status.message = missing.back();
    } else if (!hostStaged) {
        status.message = I18n("Cannot enter repository {} into the apt configuration", name).str();
    } else if (commitTogether(files, notEnabled, status)) {
        status.message = I18n("Enabled repository {}", name).str();
        status.code = 0;
    }
    logRepoEvent({name}, status.message);
    return status;
}

Status RepoService::disableRepo(const std::string& name)
{
    Status status = startedWithName(name);
    ReposManager manager;
    const utils::ChangeLock lock;
    const auto entry = managedEntry(name, manager, status, lock);
    if (!entry)
        return status;

    utils::StagedFileSet files;
    const auto result = manager.disable(name, files);
    if (!result.ok) {
        status.message = result.message.str();
    } else if (!releaseHost(*entry, manager.enabledRepos(), files)) {
        status.message = I18n("Cannot remove repository {} from the apt configuration", name).str();
    } else if (commitTogether(files, I18n("Could not disable repository {}", name), status)) {
        status.message = I18n("Disabled repository {}", name).str();
        status.code = 0;
    }
    logRepoEvent({name}, status.message);
    return status;
}

Status RepoService::addRepos(bool configureApt)
{
    Status status;
    status.code = 1;
    I18n refusal;
    if (!utils::isRoot(refusal)) {
        status.message = refusal.str();
        Logger::print(Logger::Error, refusal);
        return status;
    }
    if (!isRegistred(status.message))
        return status;

    const std::string codeName = releaseCodeName();
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const std::string owner = Singleton<Consumer>::instance()->getOwner();
    const auto available = getAvailableRepos(owner, status.message);
    if (!available)
        return status;

    // Without parse() the manager starts empty, so the first addition
    // replaces whatever the library's sources file held before. The change
    // lock is held for the local work only, never across a request.
    ReposManager manager;
    std::vector<std::string> errors;
    std::vector<const Repository*> matching;
    {
        const utils::ChangeLock lock;
        if (!lock) {
            status.message = lock.failure().str();
            Logger::print(Logger::Error, lock.failure());
            return status;
        }
        for (const auto& repository : *available) {
            if (repository.suite() != codeName)
                continue;
            matching.push_back(&repository);
            const auto result = manager.addRepo(repository);
            if (!result.ok) {
                errors.push_back(result.message.str());
                continue;
            }
            status.repos.emplace(convertRepo2Info(repository));
        }
    }

    if (!downloadingCertificates(status.message))
        return status;

    // Only repositories whose files apt fetches over https from their own
    // host are entered into the drop-in; any other needs its sources entry
    // alone, and no certificate. Without any repository of this release
    // the certificates are still checked: a later enable needs them.
    std::vector<const Repository*> overHttps;
    for (const Repository* repository : matching) {
        if (dropIn()->takesClientCertificate(repository->uri()))
            overHttps.push_back(repository);
    }
    if (configureApt && (matching.empty() || !overHttps.empty())) {
        // The drop-in is read and written under the change lock.
        const utils::ChangeLock lock;
        if (!lock) {
            Logger::print(Logger::Error, lock.failure());
            errors.push_back(lock.failure().str());
        } else {
            const std::string certPath = getCertPath();
            const std::string keyPath = getKeyPath();
            for (const auto& missing : missingFiles(certPath, keyPath))
                errors.push_back(missing);
            if (!certPath.empty() && !keyPath.empty()) {
                for (const Repository* repository : overHttps) {
                    if (!enterHost(repository->uri(), certPath, keyPath))
                        errors.push_back(I18n("Cannot enter repository {} into the apt configuration",
                                              repository->name()).str());
                }
            }
        }
    }

    if (errors.empty()) {
        status.message = I18n("Successfully added repositories").str();
        status.code = 0;
    } else {
        status.message = I18n("Repositories added with errors, please check the log").str();
    }
    std::set<std::string> names;
    for (const auto& [name, info] : status.repos)
        names.insert(name);
    logRepoEvent(names, status.message);
    return status;
}

} // namespace MorvekSubscription
