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

ClientStatus failedClientStatus(const std::string& message)
{
    ClientStatus status;
    status.code = ClientStatus::Error;
    status.message = message;
    return status;
}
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
            ProductStatus status;
            status.code = ProductStatus::Error;
            status.id = productId;
            status.message = message;
            return status;
        });
}

} // namespace MorvekSubscription

namespace MorvekSubscription {

ClientStatus unregisterClient(const std::string& serverUrl)
{
    return lastCatch(
        "unregisterClient",
        [&serverUrl] {
            ClientStatus result = facade()->unregister(serverUrl);
            if (result.code == ClientStatus::NotRegistered || result.code == ClientStatus::Error)
                return result;
            return facade()->clientStatus();
        },
        failedClientStatus);
}

} // namespace MorvekSubscription

namespace MorvekSubscription {

ClientStatus registerClient(const std::string& user, const std::string& password, const std::string& serverUrl,
                            const std::string& organization, bool force)
{
    return lastCatch(
        "registerClient",
        [&] {
            ClientStatus result = facade()->registerClient(UserName(user), Password(password),
                                                           Organization(organization), ServerUrl(serverUrl), force);
            if (result.code == ClientStatus::Error)
                return result;
            return facade()->clientStatus();
        },
        failedClientStatus);
}

} // namespace MorvekSubscription
