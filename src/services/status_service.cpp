#include "services/status_service.h"

#include "foundation/i18n.h"
#include "foundation/singleton.h"
#include "pki/consumer_cert.h"
#include "pki/entitlement_cert.h"
#include "stores/consumer.h"
#include "stores/entitlement_manager.h"
#include "stores/installed_product_manager.h"
#include "stores/product.h"

#include <array>
#include <list>
#include <optional>
#include <tuple>

using MorvekSubscription::ClientStatus;
using MorvekSubscription::ProductStatus;

namespace {

// Covering certificates are ranked by the code they give: a valid
// entitlement first, an expired one next, anything else last. Today every
// covering certificate gives Installed (makeProductStatus does not judge
// validity), so only the first rank is ever filled; the other two are kept
// on purpose, so that a code other than Installed can never outrank it.
std::size_t rankOf(int code)
{
    if (code == ProductStatus::Installed)
        return 0;
    if (code == ProductStatus::Expired)
        return 1;
    return 2;
}

// Within a rank the latest end of validity wins; on a tie the earlier
// certificate in file-name order stays chosen.
ProductStatus chooseCandidate(const std::list<ProductStatus>& candidates, const ProductStatus& base)
{
    std::array<std::optional<ProductStatus>, 3> best;
    for (const ProductStatus& candidate : candidates) {
        std::optional<ProductStatus>& chosen = best[rankOf(candidate.code)];
        if (!chosen || candidate.lifetime.end > chosen->lifetime.end)
            chosen = candidate;
    }
    for (const std::optional<ProductStatus>& chosen : best) {
        if (chosen)
            return *chosen;
    }
    return base;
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

    std::list<ProductStatus> candidates;
    for (const pki::EntitlementCert& cert : EntitlementManager().getInstalledCerts()) {
        // A file that does not parse covers nothing, whatever id was asked.
        if (!cert.isLoaded() || !cert.validateById(productId))
            continue;
        candidates.push_back(makeProductStatus(base, cert));
    }
    return chooseCandidate(candidates, base);
}

ProductStatus StatusService::makeProductStatus(const ProductStatus& base,
                                               const pki::EntitlementCert& cert)
{
    ProductStatus status = base;
    status.name = cert.getName();
    status.details["edition"] = cert.getEdition();
    status.details["execution"] = cert.getExecution();
    status.code = ProductStatus::Installed;
    status.message = I18n("The product is installed").str();
    status.serial = cert.getSerialNumber();
    const auto lifetime = cert.getLifeTime();
    status.lifetime.start = static_cast<std::int64_t>(lifetime.first);
    status.lifetime.end = static_cast<std::int64_t>(lifetime.second);
    status.details.emplace("owner", cert.getOwner());
    status.details.emplace("productName", cert.getName());
    status.details.emplace("version", cert.getVersion());
    status.details.emplace("architecture", cert.getArch());
    status.details.emplace("grade", cert.getGrade());
    return status;
}
