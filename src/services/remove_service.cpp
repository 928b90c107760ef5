/*
 * Gives back one entitlement in two steps: the server is asked to delete it, then each installed
 * certificate of that entitlement is deleted under the change lock. remove and removeByPool first
 * pass checkExecConditions, then find a certificate, either by its installed serial or through the
 * server's list for a pool, and hand it to removeCertificate. The ProductStatus handed along
 * starts as Error; only a 404 (NotFound) or full success (NotEntitled) changes the code, and each
 * failure returns early with its reason in status.message.
 */
#include "services/remove_service.h"

#include "client/morvek_client.h"
#include "foundation/durable/change_lock.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "services/entitlement_service.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"

using MorvekSubscription::ProductStatus;

namespace {

// The event carries the entitlement id under "serial": that is what the
// server knows the entitlement by.
void logRemoveEvent(Logger::MessageType level, const I18n& message, const std::string& serial,
                    const std::string& productName)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "remove"},
                                {"serial", serial},
                                {"product_name", productName},
                                {"text", message.str()}});
}

} // namespace

RemoveService::RemoveService(std::shared_ptr<MorvekClient> client) : m_client(std::move(client)) {}

// Stops at the first unmet condition, so only one reason reaches status.message; root is tested
// before registration.
bool RemoveService::checkExecConditions(ProductStatus& status)
{
    I18n refusal;
    if (!utils::isRoot(refusal)) {
        Logger::print(Logger::Error, refusal);
        status.message = refusal.str();
        return false;
    }
    if (!VerifyManager::isRegisteredSystem()) {
        const I18n message("The system is not registered");
        Logger::print(Logger::Error, message);
        status.message = message.str();
        return false;
    }
    return true;
}

// status.serial keeps the caller's serial even when nothing matches, so the reply names what was
// asked for.
ProductStatus RemoveService::remove(const std::string& serial)
{
    ProductStatus status;
    status.code = ProductStatus::Error;
    status.serial = serial;
    if (!checkExecConditions(status))
        return status;
    return removeBySerial(status, serial);
}

ProductStatus RemoveService::removeByPool(const std::string& poolId)
{
    ProductStatus status;
    status.code = ProductStatus::Error;
    if (!checkExecConditions(status))
        return status;

    // A list with a nonzero status leaves entry null, so it ends in the same refusal as an unknown
    // pool.
    const auto list = MorvekSubscription::EntitlementService(m_client).entitlementlist();
    const std::map<std::string, std::string>* entry = nullptr;
    if (list.status == 0) {
        for (const auto& candidate : list.entitlements) {
            if (candidate.at("pool_id") == poolId) {
                entry = &candidate;
                break;
            }
        }
    }
    // An entry without a serial cannot be matched to a certificate, so it is refused before
    // anything is asked of the server.
    if (!entry || entry->at("serial").empty()) {
        status.message = I18n("Could not remove by pool-id").str();
        return status;
    }
    // The list may give the serial in decimal, the certificate always in
    // hexadecimal: they are the same entitlement when their values agree.
    const std::string& serial = entry->at("serial");
    return removeCertificate(status, m_entitlementManager.findCertificate(serial), serial);
}

ProductStatus RemoveService::removeBySerial(ProductStatus& status, const std::string& serial)
{
    // Only loaded certificates are compared, and the string must equal what getSerialNumber
    // returns exactly.
    std::optional<pki::EntitlementCert> found;
    for (const pki::EntitlementCert& cert : m_entitlementManager.getInstalledCerts()) {
        if (cert.isLoaded() && cert.getSerialNumber() == serial) {
            found = cert;
            break;
        }
    }
    return removeCertificate(status, found, serial);
}

ProductStatus RemoveService::removeCertificate(ProductStatus& status,
                                               const std::optional<pki::EntitlementCert>& cert,
                                               const std::string& serial)
{
    if (!cert) {
        Logger::print(Logger::Error, I18n("Certificate {} not found", serial));
        status.message = I18n("Certificate file not found").str();
        return status;
    }
    // Id and name go into status before the request, so every later log event and reply carries
    // them.
    status.id = cert->getId();
    status.name = cert->getName();
    // Without an id the request would name the consumer's whole
    // entitlement collection.
    if (status.id.empty()) {
        const I18n message("The entitlement certificate names no entitlement");
        Logger::print(Logger::Error, message, cert->path());
        status.message = message.str();
        return status;
    }

    // The deletion is requested as the consumer, replacing whatever authentication the shared
    // client held before.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const web::http::http_response response =
        m_client->remove(Singleton<Consumer>::instance()->getUuid(), status.id);
    // Only 204 No Content counts as deleted; 404 becomes NotFound, any other code stays Error, and
    // either way no local file is touched.
    if (response.status_code() != web::http::status_codes::NoContent) {
        if (response.status_code() == web::http::status_codes::NotFound)
            status.code = ProductStatus::NotFound;
        m_client->getResponseError(response, status.message);
        logRemoveEvent(Logger::Error, I18n::fromString(status.message), status.id, status.name);
        return status;
    }

    // The files the certificate was read from, whatever form of its serial
    // they are named with, and every other certificate of the same
    // entitlement with its key: the server no longer knows the entitlement,
    // and a certificate left behind would keep its products installed.
    const utils::ChangeLock lock;
    // If the lock cannot be taken, the server has already deleted the entitlement but no file is
    // removed; status stays Error.
    if (!lock) {
        status.message = lock.failure().str();
        logRemoveEvent(Logger::Error, lock.failure(), status.id, status.name);
        return status;
    }
    // Removal goes on past a failure, so as many stale files as possible are gone; a single
    // failure keeps the result at Error.
    bool removedAll = true;
    for (const pki::EntitlementCert& stale : certificatesOf(*cert)) {
        std::string error;
        if (m_entitlementManager.remove(stale, &error))
            continue;
        // The certificate that was asked for is reported under the caller's serial, the others
        // under their own serial numbers.
        const std::string& named = stale.path() == cert->path() ? serial : stale.getSerialNumber();
        logRemoveEvent(Logger::Error, I18n("Cannot remove certificate {}: {}", named, error), status.id,
                       status.name);
        removedAll = false;
    }
    if (!removedAll) {
        status.message = I18n("Cannot remove certificate file").str();
        return status;
    }
    // NotEntitled is the success code here: the host no longer holds the entitlement.
    status.code = ProductStatus::NotEntitled;
    const I18n removed("Activation removed");
    status.message = removed.str();
    logRemoveEvent(Logger::Info, removed, status.id, status.name);
    return status;
}

std::vector<pki::EntitlementCert> RemoveService::certificatesOf(const pki::EntitlementCert& cert) const
{
    // cert stays first even if it is not loaded; skipping its path keeps it from being listed
    // twice.
    std::vector<pki::EntitlementCert> found{cert};
    for (const pki::EntitlementCert& other : m_entitlementManager.getInstalledCerts()) {
        if (other.isLoaded() && other.path() != cert.path() && other.getId() == cert.getId())
            found.push_back(other);
    }
    return found;
}
