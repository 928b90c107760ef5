#include "services/intermediate_state.h"

#include "client/morvek_client.h"
#include "client/reply_body.h"
#include "foundation/durable/change_lock.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "pki/certificate.h"
#include "pki/key_pair.h"
#include "pki/pki_utils.h"
#include "services/consumer_state.h"
#include "services/organization_prompt.h"
#include "services/register_event.h"
#include "services/register_service.h"
#include "api/verify_manager.h"
#include "stores/consumer.h"
#include "stores/installed_product_manager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <vector>

namespace MorvekSubscription {
namespace {

// The host as the server records it; members serialise in key order.
web::json::value registrationBody()
{
    web::json::value body = web::json::value::object(false);
    body["arch"] = web::json::value::string(VerifyManager::systemArch());
    body["installedProducts"] = Singleton<InstalledProductManager>::instance()->toJson();
    body["name"] = web::json::value::string(utils::getHostname());
    body["type"] = web::json::value::string("system");
    return body;
}

// The "key" of every object in the owners reply, in reply order; elements
// of another kind, and objects without a text "key", are passed over.
std::vector<std::string> ownerKeys(const web::json::value& reply)
{
    std::vector<std::string> keys;
    if (!reply.is_array())
        return keys;
    for (const web::json::value& element : reply.as_array()) {
        if (!element.is_object())
            continue;
        const web::json::object& object = element.as_object();
        const auto key = object.find("key");
        if (key != object.end() && key->second.is_string())
            keys.push_back(key->second.as_string());
    }
    return keys;
}

// A text member of the reply's "idCert", read as the consumer store reads it.
std::string idCertText(const web::json::value& reply, const char* name)
{
    if (!reply.is_object() || !reply.has_field("idCert"))
        return {};
    const web::json::value& idCert = reply.at("idCert");
    if (!idCert.is_object() || !idCert.has_field(name) || !idCert.at(name).is_string())
        return {};
    return idCert.at(name).as_string();
}

// Whether the certificate is the record's identity as the consumer store
// will read it back: the store takes the uuid from the subject's CN, and
// every later request names the consumer by it.
bool isIdentityOf(const std::string& certPem, const std::string& uuid, I18n& reason)
{
    X509* x509 = nullptr;
    if (BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()))) {
        x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ERR_clear_error();
    const pki::Certificate cert = pki::Certificate::fromX509(x509);
    const auto subject = pki::parseString(cert.getSubject());
    const auto cn = subject.find("CN");
    if (cn == subject.end() || cn->second != uuid) {
        reason = I18n("The certificate is not the one of the consumer's uuid");
        return false;
    }
    return true;
}

} // namespace

void IntermediateState::consumerCertificate(RegisterService* service)
{
    const RegisterServiceArguments& arguments = service->arguments();
    std::string owner = arguments.organization;
    if (owner.empty()) {
        std::string error;
        if (!getOwner(m_client, arguments.username, owner, error)) {
            const I18n message("Cannot get owner: {}", error);
            m_message = message.str();
            logRegisterEvent(Logger::Error, {}, message);
            return;
        }
    }

    const web::http::http_response response = m_client->registerConsumer(owner, registrationBody());
    const auto status = response.status_code();
    if (status != web::http::status_codes::OK && status != web::http::status_codes::Created) {
        m_client->getResponseError(response, m_message);
        logRegisterEvent(Logger::Error, {}, I18n("Response error: {}", m_message));
        return;
    }

    web::json::value reply;
    try {
        reply = web::json::value::parse(utils::copyBody(response));
    } catch (const std::exception& e) {
        const I18n message("The server's consumer record cannot be read: {}", std::string(e.what()));
        m_message = message.str();
        logRegisterEvent(Logger::Error, {}, message);
        return;
    }
    if (!storeIdentity(reply))
        return;
    service->setState(std::make_unique<ConsumerState>());
}

bool IntermediateState::storeIdentity(const web::json::value& reply)
{
    Consumer* consumer = Singleton<Consumer>::instance();
    consumer->fromJson(reply);

    // Nothing stored is replaced unless the reply holds a whole identity:
    // a uuid, and a certificate with the key that belongs to it.
    I18n reason;
    bool valid = consumer->isValid();
    if (!valid)
        reason = I18n("The consumer record has no uuid");
    else
        valid = pki::isMatchingKeyPair(idCertText(reply, "cert"), idCertText(reply, "key"), reason) &&
                isIdentityOf(idCertText(reply, "cert"), consumer->getUuid(), reason);
    if (valid) {
        const utils::ChangeLock lock;
        if (!lock) {
            reason = lock.failure();
            valid = false;
        } else if (!consumer->saveIdentity()) {
            reason = I18n("The consumer certificate and key cannot be written");
            valid = false;
        }
    }
    // The identity in memory is the one on disk: the new one when it was
    // written, the previous one otherwise.
    consumer->reload();
    if (valid)
        return true;

    const I18n message("The server's consumer record cannot be used: {}", reason);
    m_message = message.str();
    logRegisterEvent(Logger::Error, {}, message);
    return false;
}

bool IntermediateState::getOwner(std::shared_ptr<MorvekClient> client, const std::string& user, std::string& owner,
                                 std::string& error)
{
    owner.clear();
    const web::http::http_response response = client->getOwnersList(user);
    if (response.status_code() != web::http::status_codes::OK) {
        client->getResponseError(response, error);
        return false;
    }

    std::vector<std::string> keys;
    try {
        keys = ownerKeys(web::json::value::parse(utils::copyBody(response)));
    } catch (const std::exception&) {
        // A reply that is not JSON names no organization.
    }
    if (keys.size() == 1) {
        owner = keys.front();
    } else if (keys.size() > 1) {
        I18n unread;
        if (!OrganizationPrompt::ask(user, keys, owner, unread)) {
            owner.clear();
            error = unread.str();
            Logger::print(Logger::Error, unread);
            return false;
        }
    }

    if (std::find(keys.begin(), keys.end(), owner) != keys.end())
        return !owner.empty();
    owner.clear();
    error = I18n("Not valid organization name").str();
    return false;
}

} // namespace MorvekSubscription
