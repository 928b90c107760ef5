#include "services/unregister_service.h"

#include "apt/repos_manager.h"
#include "client/auth_info.h"
#include "client/morvek_client.h"
#include "foundation/durable/change_lock.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_recovery.h"
#include "foundation/utils.h"
#include "services/clear_service.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"
#include "stores/entitlement_manager.h"
#include "stores/intermediate_certificates_manager.h"

#include <system_error>
#include <utility>

namespace {

void logUnregisterEvent(Logger::MessageType level, const I18n& message)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "unregister"}, {"text", message.str()}});
}

// The stores go in this order and stop at the first that fails: a host
// that still holds its consumer identity keeps the certificates that
// belong to it.
bool removeStores()
{
    if (!Singleton<Consumer>::instance()->removeKeyCertFiles())
        return false;
    if (!EntitlementManager().clear())
        return false;
    std::error_code ec;
    if (!IntermediateCertificatesManager().clear(&ec)) {
        Logger::print(Logger::Error, I18n("Intermediate certificates manager cleanup error"), ec);
        return false;
    }
    if (!MorvekSubscription::ReposManager::clear(&ec)) {
        Logger::print(Logger::Error, I18n("Repos manager cleanup error"), ec);
        return false;
    }
    return true;
}

} // namespace

namespace MorvekSubscription {

UnregisterService::UnregisterService(std::shared_ptr<MorvekClient> client)
    : m_client(std::move(client))
{
}

ClientStatus UnregisterService::unregisterClient(const std::string& serverUrl)
{
    ClientStatus status;
    status.code = ClientStatus::Error;

    I18n denied;
    if (!utils::isRoot(denied)) {
        status.message = denied.str();
        Logger::print(Logger::Error, denied);
        return status;
    }
    if (!utils::parseUrl(serverUrl)) {
        const I18n message("Error parsing 'server-url' argument");
        status.message = message.str();
        Logger::print(Logger::Error, message);
        return status;
    }
    if (!VerifyManager::isRegisteredSystem()) {
        const I18n message("The system is not registered");
        status.code = ClientStatus::NotRegistered;
        status.message = message.str();
        logUnregisterEvent(Logger::Info, message);
        return status;
    }

    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    Consumer* consumer = Singleton<Consumer>::instance();
    const web::http::http_response response = m_client->unregisterConsumer(consumer->getUuid());
    const auto code = response.status_code();
    if (code != web::http::status_codes::OK && code != web::http::status_codes::NoContent) {
        m_client->getResponseError(response, status.message);
        logUnregisterEvent(Logger::Error, I18n("Response error: {}", status.message));
        return status;
    }

    // The server has ended the registration; the files go under the change
    // lock, taken only now, after the request.
    const utils::ChangeLock lock;
    if (!lock) {
        status.message = lock.failure().str();
        logUnregisterEvent(Logger::Error, lock.failure());
    } else if (removeLocalFiles()) {
        const I18n message("System has been unregistered");
        status.code = ClientStatus::NotRegistered;
        status.message = message.str();
        logUnregisterEvent(Logger::Info, message);
    } else {
        const I18n message("System has been unregistered with errors, please check the log");
        status.message = message.str();
        logUnregisterEvent(Logger::Error, message);
    }

    consumer->reload();
    m_client->setAutorizeInfo({AuthInfo::Type::None, {}, {}});
    return status;
}

bool UnregisterService::removeLocalFiles()
{
    // apt must stop using the repository certificates whatever else fails,
    // so this goes first and does not stop the removals after it.
    const bool aptCleared = ClearService::clearAptAccess();
    const bool storesCleared = removeStores();
    // Staged files and backups of changes a process never finished may
    // hold keys too, whatever identity stays.
    utils::StagedRecovery::removeLibraryLeftovers();
    return aptCleared && storesCleared;
}

} // namespace MorvekSubscription
