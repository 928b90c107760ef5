#include "client/morvek_client.h"

#include "client/http_trace.h"
#include "client/reply_body.h"
#include "foundation/cancelled_thread.h"
#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/regex.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "stores/consumer.h"

#include <boost/asio/ssl/context.hpp>
#include <cpprest/http_client.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <clocale>

namespace {

// Clients may be made and used on several threads (the HTTP library's own
// included), so the process-wide flags are atomic.
std::atomic<bool> s_opensslInitialised{false};
std::atomic<bool> s_insecureWarningShown{false};

const char* const ERROR_KEYS[] = {"detail", "displayMessage"};

void logSslContextError(const std::exception& e)
{
    Logger::print(Logger::Error, I18n("SSL context error: {}", std::string(e.what())));
}

void setupCaContext(boost::asio::ssl::context& context)
{
    try {
        context.load_verify_file(Singleton<Config>::instance()->getCaCert());
    } catch (const std::exception& e) {
        logSslContextError(e);
    }
}

// Runs on cpprestsdk's threads while a connection is set up, so it only
// reads the configuration: the consumer files are named from the consumer
// directory directly rather than through the consumer store, whose first
// use would read the directory on this thread.
void setupConsumerCertContext(boost::asio::ssl::context& context)
{
    try {
        const Config* config = Singleton<Config>::instance();
        const std::string dir = config->consumerCertDir();
        // An encrypted key must fail to load, not make OpenSSL prompt on
        // the host program's terminal for a pass phrase.
        context.set_password_callback(
            [](std::size_t, boost::asio::ssl::context::password_purpose) { return std::string(); });
        context.use_certificate_file(dir + "/cert.pem", boost::asio::ssl::context::pem);
        context.use_private_key_file(dir + "/key.pem", boost::asio::ssl::context::pem);
        context.load_verify_file(config->getCaCert());
    } catch (const std::exception& e) {
        logSslContextError(e);
    }
}

// "." and ".." stay unreserved in percent-encoding, yet as path segments
// they would move the request to another path.
std::string encodeSegment(const std::string& value)
{
    std::string encoded = web::uri::encode_data_string(value);
    if (encoded == "." || encoded == "..") {
        std::string dots;
        for (size_t i = 0; i < encoded.size(); ++i)
            dots += "%2E";
        return dots;
    }
    return encoded;
}

template <typename Trace>
void traceSafely(Trace&& trace)
{
    try {
        trace();
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        // The trace is a debugging aid; a body it cannot read must not fail the request.
    }
}

} // namespace

MorvekClient::MorvekClient()
    : m_authInfo{AuthInfo::Type::None, {}, {}}
    , m_config(std::make_unique<web::http::client::http_client_config>())
{
    // Redirects are never followed: cpprestsdk would send the basic
    // credentials along to whatever host the Location names.
    m_config->set_max_redirects(0);
    if (!s_opensslInitialised.exchange(true))
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

MorvekClient::MorvekClient(const web::http::client::http_client_config& config)
    : MorvekClient()
{
    *m_config = config;
    m_config->set_max_redirects(0);
}

MorvekClient::~MorvekClient() = default;

void MorvekClient::setAutorizeInfo(const AuthInfo& info)
{
    m_authInfo = info;
    const bool validate = !Singleton<Config>::instance()->insecure();
    switch (info.type) {
    case AuthInfo::Type::UserPassword:
        m_config->set_credentials(web::http::client::credentials(info.username, info.password));
        m_config->set_validate_certificates(validate);
        m_config->set_ssl_context_callback(setupCaContext);
        break;
    case AuthInfo::Type::ConsumerCertificate:
        m_config->set_credentials(web::http::client::credentials());
        m_config->set_validate_certificates(validate);
        m_config->set_ssl_context_callback(setupConsumerCertContext);
        break;
    case AuthInfo::Type::None:
        // No credentials and no client certificate, yet the server is the
        // one every other mode trusts through the configured CA file; with
        // only the system's trust store a server signed by a private CA
        // could never be reached without authentication.
        m_config->set_credentials(web::http::client::credentials());
        m_config->set_validate_certificates(validate);
        m_config->set_ssl_context_callback(setupCaContext);
        break;
    }
}

void MorvekClient::setCredentials(const std::string& user, const std::string& password)
{
    setAutorizeInfo({AuthInfo::Type::UserPassword, user, password});
}

web::uri MorvekClient::getBaseUri() const
{
    const Config* config = Singleton<Config>::instance();
    web::uri_builder builder{web::uri(config->baseUrl())};
    builder.set_port(config->port());
    return builder.to_uri();
}

std::string MorvekClient::getPrefix()
{
    return Singleton<Config>::instance()->prefix();
}

std::string MorvekClient::makePath(const std::vector<std::string_view>& parts)
{
    return fmt::format("{}/{}", getPrefix(), fmt::join(parts, "/"));
}

std::string MorvekClient::makeQuerry(const std::vector<std::pair<std::string_view, std::string_view>>& params,
                                     bool withMark)
{
    std::vector<std::string> pieces;
    pieces.reserve(params.size());
    for (const auto& [key, value] : params)
        pieces.push_back(fmt::format("{}={}", key, value));
    const std::string query = fmt::format("{}", fmt::join(pieces, "&"));
    return withMark ? "?" + query : query;
}

std::string MorvekClient::getLanguage()
{
    // The process's own messages locale, which loading the library took
    // from the environment: building a locale object from the environment
    // on every request would leak inside the C library each time.
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    const std::string name = current ? current : "";
    static const boost::regex language("^([^._]*).*", boost::regex::ECMAScript);
    boost::smatch match;
    if (!utils::regex::fullMatch(name, match, language))
        return "en";
    const std::string result = match[1].str();
    return result == "C" || result.empty() ? "en" : result;
}

void MorvekClient::setJsonHeaders(web::http::http_headers& headers)
{
    headers.add("Content-Type", "application/json");
    headers.add("Accept", "application/json");
    headers.add("Accept-Language", getLanguage());
}

void MorvekClient::checkInsecureConnection() const
{
    // Only the process's first request decides: a later switch to insecure
    // goes unwarned.
    const bool first = !s_insecureWarningShown.exchange(true);
    if (first && Singleton<Config>::instance()->insecure()) {
        const Logger::ForcedVerbose forced;
        Logger::print(Logger::Warning,
                      I18n("An insecure connection to the server is in use. Disable 'insecure' "
                           "option in the config, see documentation"));
    }
}

web::http::http_response MorvekClient::execRequest(const web::http::http_request& request)
{
    checkInsecureConnection();
    if (debug::isDebugRequestEnabled())
        traceSafely([&] { debug::printRequest(request); });
    if (debug::isDebugRequestHeaderEnabled())
        traceSafely([&] { debug::printHeaders(request.headers()); });
    if (debug::isDebugRequestBodyEnabled())
        traceSafely([&] { debug::printRequestBody(request); });

    m_lastError.clear();
    web::http::http_response response;
    try {
        web::http::client::http_client client(getBaseUri(), *m_config);
        response = execRequest(client, request);
    } catch (const std::exception& e) {
        // The base URL from the configuration does not make a usable URI.
        response = noAnswer(e.what());
    }

    if (debug::isDebugResponseEnabled())
        traceSafely([&] { debug::printResponse(response); });
    return response;
}

web::http::http_response MorvekClient::execRequest(web::http::client::http_client& client,
                                                   const web::http::http_request& request)
{
    try {
        web::http::http_response response = client.request(request).get();
        if (ReplyBody::keep(response))
            return response;
        // A misbehaving server must not be able to fill the host's memory.
        const I18n message("Server reply is larger than {} bytes", ReplyBody::MAX_SIZE);
        Logger::print(Logger::Error, message);
        m_lastError = message.str();
    } catch (const web::http::http_exception& e) {
        Logger::print(Logger::Error, I18n("HTTP exception: {}. Code: {}. Message: {}", std::string(e.what()),
                                          e.error_code().value(), e.error_code().message()));
        m_lastError = I18n("Failed to connect to server").str();
    } catch (const std::exception& e) {
        const I18n message("Exception: {}", std::string(e.what()));
        Logger::print(Logger::Error, message);
        m_lastError = message.str();
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        const I18n message("Exception: {}", std::string("unknown error"));
        Logger::print(Logger::Error, message);
        m_lastError = message.str();
    }
    return web::http::http_response();
}

web::http::http_response MorvekClient::noAnswer(const std::string& reason)
{
    const I18n message("Cannot build the request to the server: {}", reason);
    Logger::print(Logger::Error, message);
    m_lastError = message.str();
    return web::http::http_response();
}

void MorvekClient::getResponseError(const web::json::value& json, std::string& out)
{
    out = I18n("Server response does not contain error text").str();
    if (!json.is_object())
        return;
    const auto& object = json.as_object();
    for (const char* key : ERROR_KEYS) {
        const auto found = object.find(key);
        if (found == object.end())
            continue;
        const auto& value = found->second;
        if (value.is_string())
            out = I18n("Server response: {}", value.as_string()).str();
        else if (value.is_object())
            getResponseError(value, out);
    }
}

void MorvekClient::getResponseError(const web::http::http_response& response, std::string& out) const
{
    if (response.status_code() == NO_ANSWER) {
        out = m_lastError;
        return;
    }
    try {
        // A caller may have read the body already; the error text starts
        // from its beginning all the same.
        getResponseError(web::json::value::parse(ReplyBody::text(response)), out);
    } catch (const std::exception& e) {
        out = e.what();
    }
}

void MorvekClient::printResponseError(const web::json::value& json)
{
    std::string text;
    getResponseError(json, text);
    if (!text.empty())
        Logger::print(Logger::Error, text);
}

void MorvekClient::printResponseError(const web::http::http_response& response)
{
    if (response.status_code() == NO_ANSWER)
        return;
    std::string text;
    try {
        ReplyBody::rewind(response.body());
        const web::json::value json = response.extract_json().get();
        ReplyBody::rewind(response.body());
        getResponseError(json, text);
    } catch (const std::exception& e) {
        ReplyBody::rewind(response.body());
        text = e.what();
    }
    if (!text.empty())
        Logger::print(Logger::Error, text);
}

std::optional<web::http::http_request> MorvekClient::redirectRequest(const web::http::http_response& response,
                                                                     const web::http::http_request& request)
{
    std::string location;
    if (!response.headers().match(web::http::header_names::location, location))
        return std::nullopt;
    try {
        web::http::http_request next(web::http::methods::GET);
        next.set_request_uri(web::uri(location));
        for (const auto& [name, value] : request.headers()) {
            if (name == "Host" || name == "Content-Length" || name == "Content-Type")
                continue;
            next.headers().add(name, value);
        }
        return next;
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot build the request to the server: {}", std::string(e.what())));
        return std::nullopt;
    }
}

// --- request operations --------------------------------------------------

template <typename Build>
web::http::http_response MorvekClient::send(Build&& build)
{
    web::http::http_request request;
    try {
        request = build();
    } catch (const std::exception& e) {
        return noAnswer(e.what());
    }
    return execRequest(request);
}

web::uri MorvekClient::relativeUri(const std::vector<std::string>& segments,
                                   const std::vector<std::pair<std::string, std::string>>& query)
{
    return requestUri(getPrefix(), segments, query);
}

// Every request's path and query are built here, so every segment and
// every query key and value goes through the same encoder: an identifier
// from the server or the caller cannot add a segment, a parameter or a
// fragment. An empty last segment gives the path its trailing "/".
web::uri MorvekClient::requestUri(const std::string& base, const std::vector<std::string>& segments,
                                  const std::vector<std::pair<std::string, std::string>>& query)
{
    std::vector<std::string> encoded;
    encoded.reserve(segments.size());
    for (const auto& segment : segments)
        encoded.push_back(encodeSegment(segment));

    std::vector<std::pair<std::string, std::string>> encodedQuery;
    for (const auto& [key, value] : query)
        encodedQuery.emplace_back(web::uri::encode_data_string(key), web::uri::encode_data_string(value));
    const std::vector<std::pair<std::string_view, std::string_view>> queryViews(encodedQuery.begin(),
                                                                                encodedQuery.end());

    web::uri_builder builder;
    builder.set_path(fmt::format("{}/{}", base, fmt::join(encoded, "/")));
    if (!queryViews.empty())
        builder.set_query(makeQuerry(queryViews, false));
    return builder.to_uri();
}

std::string MorvekClient::consumerUuid()
{
    return Singleton<Consumer>::instance()->getUuid();
}

namespace {

web::http::http_request makeRequest(const web::http::method& method, const web::uri& uri, bool json)
{
    web::http::http_request request(method);
    request.set_request_uri(uri);
    if (json)
        MorvekClient::setJsonHeaders(request.headers());
    return request;
}

} // namespace

web::http::http_response MorvekClient::createEntitlement(const std::string& pool)
{
    return send([&] {
        return makeRequest(web::http::methods::POST,
                           relativeUri({"consumers", consumerUuid(), "entitlements"}, {{"pool", pool}}), false);
    });
}

namespace {

std::vector<std::pair<std::string, std::string>> ownerQuery(const std::string& owner)
{
    if (owner.empty())
        return {};
    return {{"owner", owner}};
}

} // namespace

web::http::http_response MorvekClient::repositories(const std::string& owner)
{
    return send([&] {
        return makeRequest(web::http::methods::GET, relativeUri({"repositories", ""}, ownerQuery(owner)), false);
    });
}

web::http::http_response MorvekClient::repositoriesCertificate(const std::string& owner)
{
    return send([&] {
        return makeRequest(web::http::methods::GET, relativeUri({"repositories-certificate", ""}, ownerQuery(owner)),
                           false);
    });
}

web::http::http_response MorvekClient::getOwnersList(const std::string& user)
{
    return send([&] {
        return makeRequest(web::http::methods::GET, relativeUri({"users", user, "owners"}, {}), true);
    });
}

web::http::http_response MorvekClient::registerConsumer(const std::string& owner, const web::json::value& body)
{
    return send([&] {
        web::http::http_request request =
            makeRequest(web::http::methods::POST, relativeUri({"consumers"}, {{"owner", owner}}), true);
        std::string text = body.serialize();
        const auto size = text.size();
        request.set_body(ReplyBody::byteStream(std::move(text)), size, "application/json");
        return request;
    });
}

web::http::http_response MorvekClient::unregisterConsumer(const std::string& uuid)
{
    return send([&] {
        return makeRequest(web::http::methods::DEL, relativeUri({"consumers", uuid}, {}), true);
    });
}

web::http::http_response MorvekClient::getEntitlementSerialList()
{
    return send([&] {
        return makeRequest(web::http::methods::GET,
                           relativeUri({"consumers", consumerUuid(), "certificates", "serials"}, {}), true);
    });
}

web::http::http_response MorvekClient::getEntitlementCertificate(const std::string& serial)
{
    return send([&] {
        return makeRequest(web::http::methods::GET,
                           relativeUri({"consumers", consumerUuid(), "certificates"}, {{"serials", serial}}), true);
    });
}

web::http::http_response MorvekClient::getEntitlements(const std::string& consumer)
{
    return send([&] {
        return makeRequest(web::http::methods::GET, relativeUri({"consumers", consumer, "entitlements"}, {}), true);
    });
}

web::http::http_response MorvekClient::listPools(const std::string& owner, const std::string& consumer)
{
    return send([&] {
        return makeRequest(web::http::methods::GET, relativeUri({"owners", owner, "pools"}, {{"consumer", consumer}}),
                           true);
    });
}

// The server's own system paths lie outside the prefix.
web::http::http_response MorvekClient::getIntermediatesCertificates()
{
    return send([&] {
        return makeRequest(web::http::methods::GET, requestUri("", {"system", "ca-certificate"}, {}), true);
    });
}

web::http::http_response MorvekClient::remove(const std::string& consumer, const std::string& entitlementId)
{
    return send([&] {
        return makeRequest(web::http::methods::DEL,
                           relativeUri({"consumers", consumer, "entitlements", entitlementId}, {}), true);
    });
}

web::http::http_response MorvekClient::healthCheck()
{
    return send([&] {
        return makeRequest(web::http::methods::GET, requestUri("", {"system", "status"}, {}), true);
    });
}
