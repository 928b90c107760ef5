#pragma once

#include "client/auth_info.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The client classes stay out of this header: cpprestsdk's client header
// brings in Boost.Asio and its SSL layer, several seconds of compile time in
// every source that talks to the server through this class.
namespace web::http::client {
class http_client;
class http_client_config;
} // namespace web::http::client

// The library's only HTTP client of the subscription server. Every request
// gets a new cpprestsdk client built from the stored configuration and is
// waited for on the caller's thread. A request that gets no answer (or that
// cannot even be built) returns a default response with status 0xFFFF; its
// error text is kept for getResponseError.
class MorvekClient {
public:
    static constexpr web::http::status_code NO_ANSWER = 0xFFFF;

    MorvekClient();
    explicit MorvekClient(const web::http::client::http_client_config& config);
    ~MorvekClient();
    MorvekClient(const MorvekClient&) = delete;
    MorvekClient& operator=(const MorvekClient&) = delete;

    void setAutorizeInfo(const AuthInfo& info);
    void setCredentials(const std::string& user, const std::string& password);

    web::uri getBaseUri() const;
    std::string getPrefix();
    std::string makePath(const std::vector<std::string_view>& parts);
    std::string makeQuerry(const std::vector<std::pair<std::string_view, std::string_view>>& params,
                           bool withMark);

    web::http::http_response execRequest(const web::http::http_request& request);
    web::http::http_response execRequest(web::http::client::http_client& client,
                                         const web::http::http_request& request);

    void checkInsecureConnection() const;

    void getResponseError(const web::http::http_response& response, std::string& out) const;
    static void getResponseError(const web::json::value& json, std::string& out);
    static void printResponseError(const web::json::value& json);
    static void printResponseError(const web::http::http_response& response);

    std::optional<web::http::http_request> redirectRequest(const web::http::http_response& response,
                                                           const web::http::http_request& request);

    // One operation per endpoint of the subscription server.
    web::http::http_response createEntitlement(const std::string& pool);
    web::http::http_response repositories(const std::string& owner);
    web::http::http_response repositoriesCertificate(const std::string& owner);
    web::http::http_response getOwnersList(const std::string& user);
    web::http::http_response registerConsumer(const std::string& owner, const web::json::value& body);
    web::http::http_response unregisterConsumer(const std::string& uuid);
    web::http::http_response getEntitlementSerialList();
    web::http::http_response getEntitlementCertificate(const std::string& serial);
    web::http::http_response getEntitlements(const std::string& consumer);
    web::http::http_response listPools(const std::string& owner, const std::string& consumer);
    web::http::http_response getIntermediatesCertificates();
    web::http::http_response remove(const std::string& consumer, const std::string& entitlementId);
    web::http::http_response healthCheck();

    // Helpers of the request operations.
    static std::string getLanguage();
    static void setJsonHeaders(web::http::http_headers& headers);

private:
    // A request that cannot be built or sent becomes the no-answer
    // response; nothing a dependency throws leaves the client.
    template <typename Build>
    web::http::http_response send(Build&& build);
    web::http::http_response noAnswer(const std::string& reason);
    // Path segments below the prefix (or below base) and a query, each
    // piece percent-encoded here.
    web::uri relativeUri(const std::vector<std::string>& segments,
                         const std::vector<std::pair<std::string, std::string>>& query);
    web::uri requestUri(const std::string& base, const std::vector<std::string>& segments,
                               const std::vector<std::pair<std::string, std::string>>& query);
    static std::string consumerUuid();

    AuthInfo m_authInfo;
    std::unique_ptr<web::http::client::http_client_config> m_config;
    std::string m_lastError;
};
