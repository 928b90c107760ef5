#pragma once

#include "foundation/i18n.h"
#include "morvek-subscription/records.h"
#include "stores/entitlement_manager.h"

#include <cpprest/json.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

class MorvekClient;

namespace MorvekSubscription {

// Subscribes the registered host to one pool and stores the entitlement
// certificates and keys the server then holds for it and the host lacks.
class AttachService {
public:
    explicit AttachService(const std::shared_ptr<MorvekClient>& client);

    AttachStatus attach(const std::string& poolId);

    // The steps of an attach, in the order they run.
    std::pair<I18n, bool> checkAttachingPool(const std::string& poolId);
    static std::pair<I18n, bool> checkPoolExistence(
        const std::string& poolId, const std::map<std::string, std::list<ProductStatus>>& pools);
    AttachStatus attachPool(const std::string& poolId);
    static std::set<std::string> extractProductIds(const web::json::value& reply);
    // The serials the server holds for the consumer; nothing when it could
    // not list them.
    std::optional<std::set<std::string>> getOriginEntitlementSerials();
    static std::set<std::string> extractCertificateSerials(const web::json::value& reply);
    bool donwloadEntitlementCertificate(const std::string& serial);
    bool downloadEntitlementCertificates();

private:
    // Whether a certificate of that serial is stored, whatever form of the
    // serial its file was named with.
    static bool isInstalled(const std::string& serial, const std::set<std::string>& installed);

    std::shared_ptr<MorvekClient> m_client;
    EntitlementManager m_entitlementManager;
};

} // namespace MorvekSubscription
