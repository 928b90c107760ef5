/*
 * Exported entry points that forward each call to the MorvekLicense instance Singleton hands out,
 * through lastCatch. lastCatch is given the call's name, the work, and a fallback that turns a
 * message into a result of the call's own type marked as failed. Where the failure record has a
 * field for it, the fallback keeps the id or serial the caller passed. Registration and
 * unregistration follow the service's reply with a fresh clientStatus query, so the caller sees
 * the host's state after the change rather than the service's own answer.
 */
#include "morvek-subscription/morvek_subscription.h"

#include "api/last_catch.h"
#include "api/morvek_license.h"
#include "foundation/singleton.h"
#include "services/list_service.h"

namespace MorvekSubscription {

namespace {
MorvekLicense* facade()
{
    // Every function below reaches the facade through here, so they all work on the same instance.
    return Singleton<MorvekLicense>::instance();
}

// Shared fallback for the three ClientStatus functions: a record whose code is Error.
constexpr auto failedClientStatus = failedRecord<ClientStatus, ClientStatus::Error>;
} // namespace

ClientStatus clientStatus()
{
    return lastCatch(
        "clientStatus", [] { return facade()->clientStatus(); },
        failedClientStatus);
}

ProductStatus productStatus(const std::string& productId)
{
    return lastCatch(
        "productStatus", [&productId] { return facade()->productStatus(productId); },
        [&productId](const std::string& message) {
            ProductStatus status = failedRecord<ProductStatus, ProductStatus::Error>(message);
            // The failure record carries the id that was asked for, so a caller checking several
            // products can tell which one failed.
            status.id = productId;
            return status;
        });
}


std::list<ProductStatus> import(const std::string& archivePath)
{
    return lastCatch(
        "import", [&archivePath] { return facade()->import(archivePath); },
        [](const std::string& message) {
            // The failure comes back as a one-element list holding the error record, not as an
            // empty list.
            return std::list<ProductStatus>{failedRecord<ProductStatus, ProductStatus::Error>(message)};
        });
}

bool exportData(const std::string& path, const std::set<std::string>& productIds)
{
    return lastCatch(
        "exportData",
        [&path, &productIds] {
            // The path ends at its first NUL, as the file system sees it.
            return facade()->exportData(std::string(path.c_str()), productIds);
        },
        [](const std::string&) { return false; });
}

std::map<std::string, std::list<ProductStatus>> pools(bool available)
{
    // The error shape of the pool map comes from ListService::errorMap.
    return lastCatch(
        "pools", [available] { return facade()->pools(available); },
        [](const std::string& message) { return ListService::errorMap(message); });
}

AttachStatus attach(const std::string& poolId)
{
    // An id ends at its first NUL character, as it would for a C caller.
    const std::string id(poolId.c_str());
    // The work and the fallback both see the truncated id: a string holding "ab\0c" is passed to
    // the facade as "ab".
    return lastCatch(
        "attach", [&id] { return facade()->attach(id); },
        failedRecord<AttachStatus, AttachStatus::Failed>);
}

AutoAttachStatus autoAttach()
{
    return lastCatch(
        "autoAttach", [] { return facade()->autoAttach(); },
        failedRecord<AutoAttachStatus, AutoAttachStatus::AttachFailed>);
}

ClientStatus unregisterClient(const std::string& serverUrl)
{
    return lastCatch(
        "unregisterClient",
        [&serverUrl] {
            ClientStatus result = facade()->unregister(serverUrl);
            // NotRegistered and Error are returned as the service gave them. Any other code is
            // replaced by a fresh clientStatus, so a successful unregistration reports the host's
            // state after it.
            if (result.code == ClientStatus::NotRegistered || result.code == ClientStatus::Error)
                return result;
            return facade()->clientStatus();
        },
        failedClientStatus);
}


ProductStatus remove(const std::string& serial)
{
    return lastCatch(
        "remove", [&serial] { return facade()->remove(serial); },
        [&serial](const std::string& message) {
            ProductStatus status = failedRecord<ProductStatus, ProductStatus::Error>(message);
            // Keeps the serial that was asked to be removed in the failure record.
            status.serial = serial;
            return status;
        });
}

ClientStatus registerClient(const std::string& user, const std::string& password, const std::string& serverUrl,
                            const std::string& organization, bool force)
{
    return lastCatch(
        "registerClient",
        [&] {
            ClientStatus result = facade()->registerClient(UserName(user), Password(password),
                                                           Organization(organization), ServerUrl(serverUrl), force);
            // Only Error is passed back as is. Unlike unregisterClient, NotRegistered is not kept:
            // every other code is replaced by the current clientStatus.
            if (result.code == ClientStatus::Error)
                return result;
            return facade()->clientStatus();
        },
        failedClientStatus);
}

} // namespace MorvekSubscription
