/*
 * Lists the consumer's entitlements from the server under consumer certificate authorization, and
 * flattens each one into a map of eight text fields. It then answers whether a given pool is among
 * them. A non-OK status or a reply of any other shape yields status 1, an error message and no
 * entries.
 */
#include "services/entitlement_service.h"

#include "client/morvek_client.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "services/server_reply.h"
#include "stores/consumer.h"

#include <array>

namespace MorvekSubscription {

namespace {

const std::array<const char*, 8> ENTITLEMENT_KEYS = {
    "entitlement_id", "pool_id",  "consumer_id", "serial",
    "start_date",     "end_date", "created_at",  "updated_at",
};

} // namespace

EntitlementService::EntitlementService(const std::shared_ptr<MorvekClient>& client)
    : m_client(client)
{
}

EntitlementService::EntitlementList EntitlementService::entitlementlist()
{
    EntitlementList list;
    // Authorization is set on the shared client before each listing, replacing whatever a previous
    // caller configured on it.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const std::string& uuid = Singleton<Consumer>::instance()->getUuid();
    const web::http::http_response response = m_client->getEntitlements(uuid);
    if (response.status_code() != web::http::status_codes::OK) {
        m_client->getResponseError(response, list.message);
        MorvekClient::printResponseError(response);
        return list;
    }

    // Half a list could hide an attached pool, so a reply of another shape
    // fails as a whole.
    const auto body = reply::jsonBody(response);
    bool wellFormed = body && body->is_array();
    if (wellFormed) {
        for (const web::json::value& element : body->as_array()) {
            if (!element.is_object()) {
                wellFormed = false;
                break;
            }
            std::map<std::string, std::string> entry;
            // All eight keys are written into every entry, whatever the element holds, so the
            // at("pool_id") lookup further down cannot throw.
            for (const char* key : ENTITLEMENT_KEYS)
                entry[key] = reply::text(element, key);
            list.entitlements.push_back(std::move(entry));
        }
    }
    if (!wellFormed) {
        const I18n message("The server's reply has an unexpected form");
        Logger::print(Logger::Error, message);
        list.message = message.str();
        // Entries collected before a bad element are dropped, so a failed list always comes back
        // empty.
        list.entitlements.clear();
        return list;
    }
    list.status = 0;
    return list;
}

std::pair<I18n, bool> EntitlementService::checkPoolAlreadyAttached(const std::string& poolId)
{
    const EntitlementList list = entitlementlist();
    // A failed listing also yields false. Callers can only tell it apart from an already attached
    // pool by the message.
    if (list.status != 0)
        return {I18n::fromString(list.message), false};
    for (const auto& entry : list.entitlements) {
        if (entry.at("pool_id") == poolId)
            return {I18n("The product corresponding to the pool has already been activated"), false};
    }
    return {I18n("The product corresponding to the pool is not activated"), true};
}

} // namespace MorvekSubscription
