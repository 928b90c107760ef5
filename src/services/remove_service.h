#pragma once

#include "morvek-subscription/records.h"
#include "pki/entitlement_cert.h"
#include "stores/entitlement_manager.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class MorvekClient;

// Gives back one entitlement: the server deletes it, then the host deletes
// the certificate and key it kept for it.
class RemoveService {
public:
    explicit RemoveService(std::shared_ptr<MorvekClient> client);

    // By the serial that the product status reports (40 hexadecimal digits).
    MorvekSubscription::ProductStatus remove(const std::string& serial);
    // By the pool the entitlement was taken from, through the server's list
    // of the consumer's entitlements.
    MorvekSubscription::ProductStatus removeByPool(const std::string& poolId);

    // Root and registered; otherwise the reason goes into status.message.
    bool checkExecConditions(MorvekSubscription::ProductStatus& status);
    MorvekSubscription::ProductStatus removeBySerial(MorvekSubscription::ProductStatus& status,
                                                     const std::string& serial);

private:
    // Deletes the entitlement of the certificate found for serial (none:
    // nothing is asked of the server).
    MorvekSubscription::ProductStatus removeCertificate(
        MorvekSubscription::ProductStatus& status, const std::optional<pki::EntitlementCert>& cert,
        const std::string& serial);

    // cert first, then every other installed certificate of its entitlement.
    std::vector<pki::EntitlementCert> certificatesOf(const pki::EntitlementCert& cert) const;

    std::shared_ptr<MorvekClient> m_client;
    EntitlementManager m_entitlementManager;
};
