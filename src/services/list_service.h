#pragma once

#include "morvek-subscription/records.h"
#include "stores/installed_entitlements.h"

#include <cpprest/json.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

class MorvekClient;

// The pools a front end may attach, or the installed products, as a map
// from pool id to the status records of the products in that pool.
class ListService {
public:
    using Pools = std::map<std::string, std::list<MorvekSubscription::ProductStatus>>;

    // The only key of the installed-products listing.
    static const std::string LOCAL_POOL;
    // The key of a failed listing's one error record; never a pool id.
    static const std::string ERROR_RESPONSE_STATUS;

    explicit ListService(std::shared_ptr<MorvekClient> client);

    // The server's pools when available is true, otherwise the installed
    // products under LOCAL_POOL.
    Pools pools(bool available);

    std::list<MorvekSubscription::ProductStatus> installedProducts();
    Pools availableProducts();
    Pools compileOutput(const web::json::value& pools);
    MorvekSubscription::ProductStatus makeProduct(const web::json::value& product);

    static Pools errorMap(const std::string& message);

private:
    // A product's status as the exported product status gives it. The
    // entitlement certificates are read at most once per listing, however
    // many products it holds.
    MorvekSubscription::ProductStatus productStatus(const std::string& productId);

    std::shared_ptr<MorvekClient> m_client;
    std::optional<InstalledEntitlements> m_entitlements;
};
