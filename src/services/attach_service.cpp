/*
 * Attaches the system to a subscription pool and installs the entitlement certificates that
 * result. attach runs its steps in order. It refuses unless the process is root and the system is
 * registered, then sets the client to authenticate with the consumer certificate. It checks that
 * the pool is not already attached and is listed, asks the server to create the entitlement, and
 * downloads every listed entitlement certificate that is not yet installed. Each certificate and
 * key pair is checked for form, match and serial before the two are saved together.
 */
#include "services/attach_service.h"

#include "api/morvek_license.h"
#include "client/morvek_client.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "pki/certificate_file.h"
#include "pki/key_pair.h"
#include "pki/openssl_ptr.h"
#include "pki/pki_utils.h"
#include "services/entitlement_service.h"
#include "services/list_service.h"
#include "services/server_reply.h"
#include "api/verify_manager.h"
#include "stores/intermediate_certificates_manager.h"

#include <openssl/err.h>

#include <climits>
#include <cmath>
#include <cstdint>

namespace MorvekSubscription {

namespace {

void insertProductId(const web::json::value& product, std::set<std::string>& ids)
{
    // Elements without a string productId are skipped, so a malformed product adds nothing.
    const web::json::value* id = reply::member(product, "productId");
    if (id && id->is_string())
        ids.insert(id->as_string());
}

// A serial the server lists as a number, written in decimal.
std::optional<std::string> decimalSerial(const web::json::number& number)
{
    // A number that fits uint64 exactly is printed as is; any other number is read as a double.
    if (number.is_uint64())
        return std::to_string(number.to_uint64());
    const double value = number.to_double();
    // The negated comparison also rejects NaN, and 18446744073709551616.0 is 2^64, the first value
    // that no longer fits. For example, 12.7 is truncated to "12".
    if (!(value >= 0) || value >= 18446744073709551616.0)
        return std::nullopt;
    return std::to_string(static_cast<std::uint64_t>(std::trunc(value)));
}

// The serial of the first certificate of the text, or nothing.
std::string certificateSerial(const std::string& pem)
{
    // BIO_new_mem_buf takes an int length, so text longer than INT_MAX gives no serial.
    if (pem.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const pki::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Reading the serial needs only FieldsOnly parsing, and only the first PEM certificate in the
    // text is read.
    const pki::X509Ptr x509 = bio ? pki::CertificateFile::readPem(bio.get(), pki::Parsing::FieldsOnly) : nullptr;
    ERR_clear_error();
    // The serial comes out as padded upper-case hex, the same form that
    // EntitlementCert::getSerialNumber reports.
    return x509 ? pki::entitlementSerial(X509_get0_serialNumber(x509.get())) : std::string();
}

} // namespace

AttachService::AttachService(const std::shared_ptr<MorvekClient>& client) : m_client(client) {}

AttachStatus AttachService::attach(const std::string& poolId)
{
    AttachStatus result;
    // The status starts as Failed, so every early return reports failure unless a later step
    // changes it.
    result.code = AttachStatus::Failed;

    I18n refusal;
    if (!utils::isRoot(refusal)) {
        result.message = refusal.str();
        Logger::print(Logger::Error, refusal);
        return result;
    }
    // Registration is checked before any server call, and a refusal is also recorded as a system
    // event together with the pool id.
    if (!VerifyManager::isRegisteredSystem()) {
        const I18n message("The system is not registered");
        result.message = message.str();
        Logger::print(Logger::Error, message);
        Logger::systemEvent(Logger::Error,
                            {{"action", "attach"}, {"pool_id", poolId}, {"text", message.str()}});
        return result;
    }

    // The server calls that follow, from the attached check through the downloads, run after this
    // sets consumer-certificate authorization.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const auto [checkMessage, mayAttach] = checkAttachingPool(poolId);
    if (!mayAttach) {
        result.message = checkMessage.str();
        return result;
    }

    // attachPool's status replaces result entirely, including its message and product ids.
    result = attachPool(poolId);
    if (result.code != AttachStatus::Attached) {
        Logger::print(Logger::Error, I18n("Attach pool with ID {} failed. Cancel command", poolId));
        return result;
    }

    // When the download fails, the code stays Attached and the failure is recorded under
    // details["downloading"].
    if (!downloadEntitlementCertificates()) {
        // The server has made the entitlement; the next attach fetches what
        // is still missing.
        const I18n failed("Failed to download certificates during attaching to pool with ID");
        const I18n cancel("Cancel command");
        Logger::print(Logger::Error, failed, poolId, cancel);
        result.details["downloading"] = failed.str() + " " + poolId + " " + cancel.str();
        return result;
    }
    Logger::print(Logger::Info, I18n("Succesfully attached to pool with ID"), poolId);
    Logger::systemEvent(Logger::Info, {{"action", "attach"}, {"pool_id", poolId}});
    return result;
}

std::pair<I18n, bool> AttachService::checkAttachingPool(const std::string& poolId)
{
    // A refusal from the already-attached check is returned with its message before the pool
    // listing is fetched.
    auto attached = EntitlementService(m_client).checkPoolAlreadyAttached(poolId);
    if (!attached.second)
        return attached;
    const auto pools = Singleton<MorvekLicense>::instance()->pools(true);
    // Only the keys of the listing are used here; they are the pool ids.
    auto existence = checkPoolExistence(poolId, pools);
    if (!existence.second)
        return existence;
    return {I18n("Pool exists"), true};
}

std::pair<I18n, bool> AttachService::checkPoolExistence(
    const std::string& poolId, const std::map<std::string, std::list<ProductStatus>>& pools)
{
    // The key of a failed listing is no pool, so neither an empty id nor a
    // failed listing lets an attach through.
    if (poolId != ListService::ERROR_RESPONSE_STATUS && pools.count(poolId) > 0)
        return {I18n("Pool exists"), true};
    I18n message("Could not find pool {} in server response", poolId);
    Logger::print(Logger::Error, message);
    return {message, false};
}

AttachStatus AttachService::attachPool(const std::string& poolId)
{
    AttachStatus result;
    result.code = AttachStatus::Failed;
    const web::http::http_response response = m_client->createEntitlement(poolId);
    const auto status = response.status_code();
    // Both 200 and 201 count as success. Product ids are read only when the body parses as JSON;
    // otherwise the set stays empty.
    if (status == web::http::status_codes::OK || status == web::http::status_codes::Created) {
        result.code = AttachStatus::Attached;
        result.message = I18n("Successfully attached to pool ").str() + poolId;
        if (const auto body = reply::jsonBody(response))
            result.productIds = extractProductIds(*body);
        return result;
    }
    // The no-answer response has no body to wait for: its text is the
    // client's own.
    MorvekClient::printResponseError(response);
    // The code stays Failed, and getResponseError puts the response's error text into
    // result.message.
    m_client->getResponseError(response, result.message);
    return result;
}

std::set<std::string> AttachService::extractProductIds(const web::json::value& reply)
{
    std::set<std::string> ids;
    // A reply that is not an array gives no ids.
    if (!reply.is_array())
        return ids;
    for (const web::json::value& element : reply.as_array()) {
        const web::json::value* pool = reply::member(element, "pool");
        if (!pool)
            continue;
        // The pool's own product id and those of its provided products go into one set, so
        // repeated ids collapse into one entry.
        insertProductId(*pool, ids);
        const web::json::value* provided = reply::member(*pool, "providedProducts");
        if (!provided || !provided->is_array())
            continue;
        for (const web::json::value& product : provided->as_array())
            insertProductId(product, ids);
    }
    return ids;
}

std::optional<std::set<std::string>> AttachService::getOriginEntitlementSerials()
{
    const web::http::http_response response = m_client->getEntitlementSerialList();
    // Any status other than 200 gives nullopt, which downloadEntitlementCertificates treats as a
    // failed download rather than an empty list.
    if (response.status_code() != web::http::status_codes::OK) {
        MorvekClient::printResponseError(response);
        return std::nullopt;
    }
    const auto body = reply::jsonBody(response);
    if (!body || !body->is_array()) {
        Logger::print(Logger::Error, I18n("The server's reply has an unexpected form"));
        return std::nullopt;
    }
    return extractCertificateSerials(*body);
}

std::set<std::string> AttachService::extractCertificateSerials(const web::json::value& reply)
{
    std::set<std::string> serials;
    if (!reply.is_array())
        return serials;
    for (const web::json::value& element : reply.as_array()) {
        const web::json::value* serial = reply::member(element, "serial");
        if (!serial)
            continue;
        // String serials are kept verbatim and numeric ones become decimal text. A serial of any
        // other type, or a number that decimalSerial rejects, is skipped.
        if (serial->is_string()) {
            serials.insert(serial->as_string());
        } else if (serial->is_number()) {
            if (auto text = decimalSerial(serial->as_number()))
                serials.insert(*text);
        }
    }
    return serials;
}

bool AttachService::isInstalled(const std::string& serial, const std::set<std::string>& installed)
{
    // An exact match is tried first; otherwise each installed name is compared through sameSerial
    // in a linear pass.
    if (installed.count(serial) > 0)
        return true;
    for (const std::string& name : installed) {
        if (EntitlementManager::sameSerial(name, serial))
            return true;
    }
    return false;
}

bool AttachService::downloadEntitlementCertificates()
{
    // A serial list that could not be had leaves the certificates missing:
    // that is a failed download, not an empty one.
    const auto server = getOriginEntitlementSerials();
    if (!server)
        return false;
    const std::set<std::string> installed = m_entitlementManager.getInstalledSerials();
    bool ok = true;
    for (const std::string& serial : *server) {
        if (isInstalled(serial, installed))
            continue;
        // The call comes before && ok, so every missing serial is still tried after an earlier one
        // fails.
        ok = donwloadEntitlementCertificate(serial) && ok;
    }
    return ok;
}

bool AttachService::donwloadEntitlementCertificate(const std::string& serial)
{
    // The serial becomes a request parameter and a file name: anything but
    // a number is refused before either.
    if (!EntitlementManager::isValidSerial(serial)) {
        Logger::print(Logger::Error, I18n("Invalid entitlement serial"), serial);
        return false;
    }
    const web::http::http_response response = m_client->getEntitlementCertificate(serial);
    if (response.status_code() != web::http::status_codes::OK) {
        MorvekClient::printResponseError(response);
        return false;
    }
    const auto body = reply::jsonBody(response);
    const web::json::value* cert = nullptr;
    const web::json::value* key = nullptr;
    // Only the first element of the reply array is read. A missing, empty or non-array body leaves
    // cert and key null, and the check below then fails.
    if (body && body->is_array() && body->size() > 0) {
        cert = reply::member(body->at(0), "cert");
        key = reply::member(body->at(0), "key");
    }
    if (!cert || !key || !cert->is_string() || !key->is_string()) {
        Logger::print(Logger::Error, I18n("The server's reply has an unexpected form"));
        return false;
    }
    // Whatever the server sent in place of a certificate must not lie in
    // the directory as one.
    if (!IntermediateCertificatesManager::holdsCertificate(cert->as_string())) {
        Logger::print(Logger::Error, I18n("The entitlement certificate does not parse"), serial);
        return false;
    }
    I18n reason;
    // The pair is checked before anything is saved, so a key that does not match is never written
    // beside the certificate.
    if (!pki::isMatchingKeyPair(cert->as_string(), key->as_string(), reason)) {
        Logger::print(Logger::Error, reason, serial);
        return false;
    }
    // A certificate of another serial would stand in for the asked one,
    // which would then count as installed.
    if (!EntitlementManager::sameSerial(certificateSerial(cert->as_string()), serial)) {
        Logger::print(Logger::Error, I18n("The entitlement certificate has another serial"), serial);
        return false;
    }
    // A certificate without its key would count as installed and never be
    // fetched again: the two are stored together or not at all.
    return m_entitlementManager.savePair(cert->as_string(), key->as_string(), serial);
}

} // namespace MorvekSubscription
