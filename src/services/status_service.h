#pragma once

#include "morvek-subscription/records.h"

#include <memory>
#include <string>
#include <utility>

class MorvekClient;
class InstalledEntitlements;

namespace pki {
class EntitlementCert;
class EntitlementSummary;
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
    // The same record, judged against entitlements already read: a caller
    // that asks for many products reads the directory once.
    MorvekSubscription::ProductStatus productStatus(const std::string& productId,
                                                    InstalledEntitlements& entitlements);

    // The product's status as the given entitlement certificate covers it.
    MorvekSubscription::ProductStatus makeProductStatus(
        const MorvekSubscription::ProductStatus& base, const pki::EntitlementCert& cert);
    MorvekSubscription::ProductStatus makeProductStatus(
        const MorvekSubscription::ProductStatus& base, const pki::EntitlementSummary& cert);

private:
    std::shared_ptr<MorvekClient> m_client;
};
