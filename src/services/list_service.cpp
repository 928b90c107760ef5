/*
 * Builds a map from pool id to product status records, from either the local product inventory or
 * the server's pool listing. pools() resets the cached entitlements so that each listing reads the
 * certificates afresh. installedProducts and makeProduct both get a product's status through
 * productStatus, which shares that one entitlement set. availableProducts authorises with the
 * consumer certificate, fetches the pools for the stored owner and uuid, and passes the array to
 * compileOutput. Each failure along that path returns errorMap's single Error record under
 * ERROR_RESPONSE_STATUS.
 */
#include "services/list_service.h"

#include "client/morvek_client.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "services/server_reply.h"
#include "services/status_service.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"
#include "stores/entitlement_manager.h"
#include "stores/installed_product_manager.h"

using MorvekSubscription::ProductStatus;

const std::string ListService::LOCAL_POOL = "0";
const std::string ListService::ERROR_RESPONSE_STATUS = "";

ListService::ListService(std::shared_ptr<MorvekClient> client) : m_client(std::move(client)) {}

ListService::Pools ListService::pools(bool available)
{
    // Certificates may have changed since an earlier listing of this object.
    m_entitlements.emplace();
    if (available)
        return availableProducts();
    return Pools{{LOCAL_POOL, installedProducts()}};
}

std::list<ProductStatus> ListService::installedProducts()
{
    const InstalledProductManager* inventory = Singleton<InstalledProductManager>::instance();
    std::list<ProductStatus> products;
    // Products are read by index, and a null slot is skipped rather than reported.
    for (std::size_t i = 0; i < inventory->getCount(); ++i) {
        const auto product = inventory->getProduct(i);
        if (product)
            products.push_back(productStatus(product->getId()));
    }
    return products;
}

ListService::Pools ListService::availableProducts()
{
    const Consumer* consumer = Singleton<Consumer>::instance();
    if (!VerifyManager::isRegisteredSystem()) {
        const I18n message("The system is not registered");
        Logger::print(Logger::Error, message);
        return errorMap(message.str());
    }

    // The pools are asked for with the consumer certificate, so the other two authorisation fields
    // stay empty.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const std::string& owner = consumer->getOwner();
    const std::string& uuid = consumer->getUuid();
    Logger::print(Logger::Info, I18n("owner:"), owner, I18n("consumer uuid:"), uuid);

    const web::http::http_response response = m_client->listPools(owner, uuid);
    // Any status but OK ends the listing: the reply's error text becomes the error record's
    // message, and printResponseError also logs it.
    if (response.status_code() != web::http::status_codes::OK) {
        std::string error;
        m_client->getResponseError(response, error);
        MorvekClient::printResponseError(response);
        return errorMap(error);
    }
    const auto body = reply::jsonBody(response);
    if (!body || !body->is_array()) {
        const I18n message("The server's reply has an unexpected form");
        Logger::print(Logger::Error, message);
        return errorMap(message.str());
    }
    return compileOutput(*body);
}

ListService::Pools ListService::compileOutput(const web::json::value& pools)
{
    Pools result;
    if (!pools.is_array())
        return result;
    for (const web::json::value& pool : pools.as_array()) {
        // An empty id would read as the failed listing's key.
        const std::string id = reply::text(pool, "id");
        if (id.empty()) {
            Logger::print(Logger::Warning, I18n("A pool without an id is left out"));
            continue;
        }
        const web::json::value* provided = reply::member(pool, "providedProducts");
        const bool hasProducts = provided && provided->is_array() && provided->size() > 0;
        // A pool with no providedProducts array, or an empty one, yields a single record built
        // from the pool object itself, so the pool's own productName and productId are read.
        if (!hasProducts) {
            // emplace keeps an entry of the same id made by an earlier pool, while the branch
            // below appends to it; two pools sharing an id therefore merge or drop records
            // depending on their order.
            result.emplace(id, std::list<ProductStatus>{makeProduct(pool)});
            continue;
        }
        std::list<ProductStatus>& records = result[id];
        for (const web::json::value& product : provided->as_array())
            records.push_back(makeProduct(product));
    }
    return result;
}

ProductStatus ListService::makeProduct(const web::json::value& product)
{
    const std::string name = reply::text(product, "productName");
    const std::string id = reply::text(product, "productId");
    web::json::value license;
    // Only the first licence is read; with none, license stays a null value and grade,
    // architecture and version are read from it.
    if (const web::json::value* licenses = reply::member(product, "licenses");
        licenses && licenses->is_array() && licenses->size() > 0)
        license = licenses->at(0);
    const std::string grade = reply::text(license, "grade");
    const std::string architecture = reply::text(license, "architecture");
    const std::string version = reply::text(license, "version");

    // productStatus supplies the code and details from the host's entitlements; the id and name
    // are then replaced by the ones in the reply.
    ProductStatus record = productStatus(id);
    record.id = id;
    record.name = name;

    // A pool whose licence differs from the entitlement the host holds for
    // the product does not cover it.
    if (record.code == ProductStatus::Installed || record.code == ProductStatus::Expired) {
        // A detail the record lacks counts as agreeing; for example, a held grade "premium"
        // against a pooled "basic" turns Installed into NotEntitled.
        const auto agrees = [&record](const char* key, const std::string& pooled) {
            const auto found = record.details.find(key);
            return found == record.details.end() || found->second == pooled;
        };
        if (!agrees("grade", grade) || !agrees("architecture", architecture))
            record.code = ProductStatus::NotEntitled;
    }

    // These assignments overwrite the status details with the pool's values, whereas edition and
    // execution are only added when absent.
    record.details["quantity"] = std::to_string(reply::int32(product, "quantity"));
    record.details["consumed"] = std::to_string(reply::int32(product, "consumed"));
    record.details["grade"] = grade;
    record.details["architecture"] = architecture;
    record.details["version"] = version;
    record.details.emplace("edition", utils::getProductEdition(name));
    record.details.emplace("execution", utils::getProductExecution(name));
    return record;
}

ListService::Pools ListService::errorMap(const std::string& message)
{
    ProductStatus record;
    record.code = ProductStatus::Error;
    record.message = message;
    return Pools{{ERROR_RESPONSE_STATUS, {record}}};
}

ProductStatus ListService::productStatus(const std::string& productId)
{
    // The entitlements are empty when this is reached without pools(), for example by a direct
    // call to installedProducts; they are created once here and reused.
    if (!m_entitlements)
        m_entitlements.emplace();
    return StatusService(m_client).productStatus(productId, *m_entitlements);
}
