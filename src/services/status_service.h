#pragma once

#include "morvek-subscription/records.h"

#include <list>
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
    // The same answer from entitlement certificates the caller has read
    // already, so that a caller asking for many products reads them once.
    MorvekSubscription::ProductStatus productStatus(const std::string& productId,
                                                    const std::list<pki::EntitlementCert>& certs);

    // The product's status as the given entitlement certificate covers it.
    MorvekSubscription::ProductStatus makeProductStatus(
        const MorvekSubscription::ProductStatus& base, const pki::EntitlementCert& cert);

private:
    // The record of a product before any certificate is looked at: code 4
    // when it is not installed, code 1 with its name otherwise.
    static MorvekSubscription::ProductStatus baseRecord(const std::string& productId);
    // The chosen covering certificate's record, or base when none covers
    // the product.
    MorvekSubscription::ProductStatus chooseAmong(const MorvekSubscription::ProductStatus& base,
                                                  const std::list<pki::EntitlementCert>& certs);

    std::shared_ptr<MorvekClient> m_client;
};
