#pragma once

#include "foundation/i18n.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

class MorvekClient;

namespace MorvekSubscription {

// The consumer's entitlements as the server lists them.
class EntitlementService {
public:
    struct EntitlementList {
        // 0 when the server listed the entitlements, 1 otherwise.
        int status = 1;
        // The server's error text of a failed listing.
        std::string message;
        // One map per entitlement, in reply order, each with the keys
        // "entitlement_id", "pool_id", "consumer_id", "serial",
        // "start_date", "end_date", "created_at" and "updated_at".
        std::list<std::map<std::string, std::string>> entitlements;
    };

    explicit EntitlementService(const std::shared_ptr<MorvekClient>& client);

    EntitlementList entitlementlist();

    // False, with the reason, when the pool is already attached or the
    // listing failed.
    std::pair<I18n, bool> checkPoolAlreadyAttached(const std::string& poolId);

private:
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
