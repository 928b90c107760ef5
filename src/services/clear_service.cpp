/*
 * Clears a registration from the host locally, and only as root under the change lock. It removes
 * the identity files, the entitlement and intermediate certificates, the repository definitions,
 * the apt drop-in, the repository certificates and the staged leftovers. Every step runs even when
 * an earlier one failed. Any failure leaves code 1 with a "not cleared" summary, and success sets
 * code 0. The final outcome is both printed and sent as a system event.
 */
#include "services/clear_service.h"

#include "apt/apt_config.h"
#include "apt/repos_manager.h"
#include "foundation/config.h"
#include "foundation/durable/change_lock.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_recovery.h"
#include "stores/consumer.h"
#include "stores/entitlement_manager.h"
#include "stores/intermediate_certificates_manager.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Prints the message and records it as a system event tagged with the clean action, so the summary
// reaches both outputs.
void logCleanEvent(Logger::MessageType level, const I18n& message)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "clean"}, {"text", message.str()}});
}

// Only the text after the last dot decides. "repo.key" gives ".key" and matches, "a.pem.bak" gives
// ".bak" and does not, and a name without any dot never matches.
bool isRepositoryCertificate(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string extension = name.substr(dot);
    return extension == ".crt" || extension == ".key" || extension == ".pem";
}

// A missing file is already gone; anything else at the path (a dangling
// link included) is deleted.
bool removeIfPresent(const std::string& path, std::error_code& ec)
{
    ec.clear();
    // symlink_status examines the entry itself, not a link's target. ec is cleared on not_found so
    // a missing file never hands an error code back.
    const auto type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) {
        ec.clear();
        return true;
    }
    if (ec)
        return false;
    fs::remove(path, ec);
    return !ec;
}

} // namespace

using InterfaceCandidates::ServiceStatus;

ServiceStatus ClearService::clear()
{
    ServiceStatus status;
    status.code = 1;

    I18n denied;
    // isRoot fills denied with the reason. Without root nothing is touched and the code stays 1.
    if (!utils::isRoot(denied)) {
        Logger::print(Logger::Error, denied);
        status.message = denied.str();
        return status;
    }

    // Nothing of another process's change may come back in between, nor
    // any of its staged files be taken for leftovers.
    const utils::ChangeLock lock;
    if (!lock) {
        status.message = lock.failure().str();
        logCleanEvent(Logger::Error, lock.failure());
        return status;
    }

    bool failed = false;
    Consumer* consumer = Singleton<Consumer>::instance();
    // A failed removal does not stop the loop. status.message keeps only the last failure's text,
    // and the summary below overwrites it anyway.
    for (const std::string& path : consumer->identityFiles()) {
        std::error_code ec;
        if (!removeIfPresent(path, ec)) {
            const I18n message("Can`t remove {}: {}", path, ec.message());
            Logger::print(Logger::Error, message);
            status.message = message.str();
            failed = true;
        }
    }
    // Reloaded after the removals, whether or not all of them succeeded.
    consumer->reload();

    if (!EntitlementManager().clear()) {
        Logger::print(Logger::Error, I18n("Entitlement manager cleanup error"));
        failed = true;
    }
    std::error_code ec;
    if (!IntermediateCertificatesManager().clear(&ec)) {
        Logger::print(Logger::Error, I18n("Intermediate certificates manager cleanup error"), ec);
        failed = true;
    }
    // ec is reused, so it is cleared here. Otherwise an error left by the intermediate
    // certificates step could be logged again with the repos step.
    ec.clear();
    if (!MorvekSubscription::ReposManager::clear(&ec)) {
        Logger::print(Logger::Error, I18n("Repos manager cleanup error"), ec);
        failed = true;
    }
    if (!clearAptAccess())
        failed = true;
    // Staged files and backups of changes a process never finished may
    // hold keys too.
    utils::StagedRecovery::removeLibraryLeftovers();

    if (failed) {
        const I18n message("The system has not been cleared");
        status.message = message.str();
        logCleanEvent(Logger::Error, message);
        return status;
    }
    const I18n message("The system has been cleared");
    status.code = 0;
    status.message = message.str();
    logCleanEvent(Logger::Info, message);
    return status;
}

bool ClearService::clearAptAccess()
{
    // Both run whatever the other gave: a drop-in that cannot be rewritten
    // is no reason to keep the certificates it pointed at.
    const bool dropInEmptied = Singleton<MorvekSubscription::AptConfig>::instance()->removeAllRepos();
    const bool certificatesRemoved = clearRepositoryCertificates();
    return dropInEmptied && certificatesRemoved;
}

bool ClearService::clearRepositoryCertificates()
{
    const std::string dir = Singleton<Config>::instance()->repoCertDir();
    std::error_code ec;
    // fs::status follows links, so a missing directory, or a link leading nowhere, means nothing
    // to delete and counts as success.
    const auto type = fs::status(dir, ec).type();
    if (type == fs::file_type::not_found)
        return true;

    fs::directory_iterator it(dir, ec);
    if (ec) {
        Logger::print(Logger::Error, I18n("Failed to read directory"), dir, ec.message());
        return false;
    }
    bool result = true;
    // With ec, increment never throws. An error ends the loop and is reported after it as a read
    // failure.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path entry = it->path();
        // If the entry cannot be examined, typeError is ignored and the file name alone decides.
        std::error_code typeError;
        // A directory is no certificate, whatever its name.
        if (fs::is_directory(fs::symlink_status(entry, typeError)) || !isRepositoryCertificate(entry))
            continue;
        std::error_code removeError;
        fs::remove(entry, removeError);
        if (removeError) {
            Logger::print(Logger::Error, I18n("Could not remove file {}", entry.string()), removeError.message());
            result = false;
        }
    }
    if (ec) {
        Logger::print(Logger::Error, I18n("Failed to read directory"), dir, ec.message());
        result = false;
    }
    return result;
}
