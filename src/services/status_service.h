#pragma once

#include "morvek-subscription/records.h"

#include <memory>
#include <string>
#include <utility>

class MorvekClient;

namespace pki {
class EntitlementCert;
}

// Client and product status, answered from the certificate files on the
// host alone: no request, no write and no log line.
class StatusService {
public:
    explicit StatusService(std::shared_ptr<MorvekClient> client);

    // An empty message and 0 when the consumer certificate loads; the
    // translated reason and 1 otherwise.
    std::pair<std::string, int> isRegistered() const;

    MorvekSubscription::ClientStatus clientStatus();
    MorvekSubscription::ProductStatus productStatus(const std::string& productId);

    // The product's status as the given entitlement certificate covers it.
    MorvekSubscription::ProductStatus makeProductStatus(
        const MorvekSubscription::ProductStatus& base, const pki::EntitlementCert& cert);

private:
    std::shared_ptr<MorvekClient> m_client;
};
