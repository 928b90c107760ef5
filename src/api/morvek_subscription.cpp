#include "morvek-subscription/morvek_subscription.h"

#include "api/last_catch.h"
#include "api/morvek_license.h"
#include "foundation/singleton.h"

namespace MorvekSubscription {

namespace {
MorvekLicense* facade()
{
    return Singleton<MorvekLicense>::instance();
}
} // namespace

ClientStatus clientStatus()
{
    return lastCatch(
        "clientStatus", [] { return facade()->clientStatus(); },
        [](const std::string& message) {
            ClientStatus status;
            status.code = ClientStatus::Error;
            status.message = message;
            return status;
        });
}

ProductStatus productStatus(const std::string& productId)
{
    return lastCatch(
        "productStatus", [&productId] { return facade()->productStatus(productId); },
        [&productId](const std::string& message) {
            ProductStatus status;
            status.code = ProductStatus::Error;
            status.id = productId;
            status.message = message;
            return status;
        });
}

} // namespace MorvekSubscription

namespace MorvekSubscription {

std::list<ProductStatus> import(const std::string& archivePath)
{
    return lastCatch(
        "import", [&archivePath] { return facade()->import(archivePath); },
        [](const std::string& message) {
            ProductStatus status;
            status.code = ProductStatus::Error;
            status.message = message;
            return std::list<ProductStatus>{status};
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

} // namespace MorvekSubscription
