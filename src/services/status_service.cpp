#include "services/status_service.h"

#include "foundation/i18n.h"
#include "foundation/singleton.h"
#include "pki/consumer_cert.h"
#include "pki/entitlement_cert.h"
#include "stores/consumer.h"
#include "foundation/utils.h"
#include "pki/entitlement_summary.h"
#include "stores/installed_entitlements.h"
#include "stores/installed_product_manager.h"
#include "stores/product.h"

#include <tuple>

using MorvekSubscription::ClientStatus;
using MorvekSubscription::ProductStatus;

namespace {

// Every covering certificate gives a record of the same code, so the choice
// among them comes down to the latest end of validity; on a tie the earlier
// certificate in file-name order stays chosen. Only the chosen one becomes
// a record.
const pki::EntitlementSummary* chooseCovering(const EntitlementCache::Certificates& certificates,
                                              const std::string& productId)
{
    const pki::EntitlementSummary* chosen = nullptr;
    for (const auto& cert : certificates) {
        if (cert->productId() == productId && (!chosen || cert->notAfter() > chosen->notAfter()))
            chosen = cert.get();
    }
    return chosen;
}

} // namespace

StatusService::StatusService(std::shared_ptr<MorvekClient> client) : m_client(std::move(client)) {}

std::pair<std::string, int> StatusService::isRegistered() const
{
    const Consumer* consumer = Singleton<Consumer>::instance();
    std::shared_ptr<pki::ConsumerCert> cert = consumer->getCert();
    if (!cert)
        cert = std::make_shared<pki::ConsumerCert>(consumer->getCertFile());
    if (cert->isLoaded())
        return {std::string(), ClientStatus::Registered};
    return {I18n("The consumer certificate is not loaded").str(), ClientStatus::NotRegistered};
}

ClientStatus StatusService::clientStatus()
{
    ClientStatus status;
    status.code = ClientStatus::Error;
    std::tie(status.message, status.code) = isRegistered();
    const std::string& uuid = Singleton<Consumer>::instance()->getUuid();
    if (!uuid.empty())
        status.details["uuid"] = uuid;
    return status;
}

ProductStatus StatusService::productStatus(const std::string& productId)
{
    InstalledEntitlements entitlements;
    return productStatus(productId, entitlements);
}

ProductStatus StatusService::productStatus(const std::string& productId,
                                           InstalledEntitlements& entitlements)
{
    ProductStatus base;
    base.code = ProductStatus::NotInstalled;
    base.id = productId;

    const std::shared_ptr<Product> product =
        Singleton<InstalledProductManager>::instance()->getById(productId);
    if (!product) {
        base.message = I18n("The product is not installed").str();
        return base;
    }

    base.name = product->getName();
    base.details["edition"] = product->getEdition();
    base.details["execution"] = product->getExecution();
    base.code = ProductStatus::NotEntitled;
    base.message = I18n("Invalid or empty entitlement certificate").str();

    // Files that do not parse are not among the certificates: they cover
    // nothing, whatever id was asked.
    const pki::EntitlementSummary* chosen = chooseCovering(entitlements.certificates(), productId);
    return chosen ? makeProductStatus(base, *chosen) : base;
}

ProductStatus StatusService::makeProductStatus(const ProductStatus& base,
                                               const pki::EntitlementCert& cert)
{
    return makeProductStatus(base, pki::EntitlementSummary::of(cert));
}

ProductStatus StatusService::makeProductStatus(const ProductStatus& base,
                                               const pki::EntitlementSummary& cert)
{
    const std::string name(cert.name());
    ProductStatus status = base;
    status.name = name;
    status.details["edition"] = utils::getProductEdition(name);
    status.details["execution"] = utils::getProductExecution(name);
    status.code = ProductStatus::Installed;
    status.message = I18n("The product is installed").str();
    status.serial = cert.serial();
    status.lifetime.start = cert.notBefore();
    status.lifetime.end = cert.notAfter();
    status.details.emplace("owner", cert.owner());
    status.details.emplace("productName", name);
    status.details.emplace("version", cert.version());
    status.details.emplace("architecture", cert.arch());
    status.details.emplace("grade", cert.grade());
    return status;
}
