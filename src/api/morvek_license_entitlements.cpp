// The facade's pool and entitlement operations.
#include "api/morvek_license.h"

#include "client/morvek_client.h"
#include "foundation/i18n.h"
#include "foundation/durable/staged_recovery.h"
#include "services/attach_service.h"
#include "services/list_service.h"
#include "services/remove_service.h"

namespace MorvekSubscription {

std::map<std::string, std::list<ProductStatus>> MorvekLicense::pools(bool available)
{
    ListService service(m_client);
    return service.pools(available);
}

AttachStatus MorvekLicense::attach(const std::string& poolId)
{
    utils::StagedRecovery::recoverLibrary();
    AttachService service(m_client);
    return service.attach(poolId);
}

namespace {

// The first pool, in pool-id order, whose first product is the given one.
const std::string* matchingPool(const std::map<std::string, std::list<ProductStatus>>& pools,
                                const std::string& productId)
{
    // std::map iterates in pool-id order, so when several pools start with the product the lowest
    // id wins; only each pool's first product is compared.
    for (const auto& [poolId, products] : pools) {
        if (!products.empty() && products.front().id == productId)
            return &poolId;
    }
    return nullptr;
}

} // namespace

AutoAttachStatus MorvekLicense::autoAttach()
{
    AutoAttachStatus result;
    // Any code other than Registered, including Error (2), becomes NotRegistered (4) and carries
    // the status message.
    const ClientStatus status = clientStatus();
    if (status.code != ClientStatus::Registered) {
        result.code = AutoAttachStatus::NotRegistered;
        result.message = status.message;
        return result;
    }

    // Matched once, against the pools as they are now; every attach still
    // checks its pool against the server again.
    const auto available = pools(true);
    // A server failure ends the run before anything is attached; its message is the first error
    // record's, or empty when there is none.
    const auto failed = available.find(ListService::ERROR_RESPONSE_STATUS);
    if (failed != available.end()) {
        result.code = AutoAttachStatus::ServerError;
        if (!failed->second.empty())
            result.message = failed->second.front().message;
        return result;
    }

    // A missing or empty installed-product list means there is nothing to attach for.
    const auto local = pools(false);
    const auto installed = local.find(ListService::LOCAL_POOL);
    if (installed == local.end() || installed->second.empty()) {
        result.code = AutoAttachStatus::NoInstalledProducts;
        result.message = I18n("Could not find installed products").str();
        return result;
    }

    for (const ProductStatus& product : installed->second) {
        if (const std::string* poolId = matchingPool(available, product.id)) {
            // attach() runs its staged recovery again for each match; every record, matched or
            // not, goes into attaches in installed-product order.
            result.attaches.push_back(attach(*poolId));
            continue;
        }
        AttachStatus unmatched;
        unmatched.code = AttachStatus::Failed;
        unmatched.message =
            I18n("Could not find a suitable pool for product {} {}", product.id, product.name).str();
        result.attaches.push_back(unmatched);
    }

    // Example: three installed products, one without a pool, give three attaches and code
    // AttachFailed (1); when all three are Attached the code is Success (0).
    result.code = AutoAttachStatus::Success;
    for (const AttachStatus& attached : result.attaches) {
        if (attached.code != AttachStatus::Attached)
            result.code = AutoAttachStatus::AttachFailed;
    }
    result.message = I18n("Auto attach was completed successfully").str();
    return result;
}

} // namespace MorvekSubscription

namespace MorvekSubscription {

ProductStatus MorvekLicense::remove(const std::string& serial)
{
    // Recovery runs first because removal changes the certificate directories.
    utils::StagedRecovery::recoverLibrary();
    RemoveService service(m_client);
    return service.remove(serial);
}

ProductStatus MorvekLicense::removeByPool(const std::string& poolId)
{
    utils::StagedRecovery::recoverLibrary();
    RemoveService service(m_client);
    return service.removeByPool(poolId);
}

} // namespace MorvekSubscription
