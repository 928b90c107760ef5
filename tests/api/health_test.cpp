// The health check against the test subscription server, which only the
// test CA (the configured CA file) vouches for.
#include "host_fixture.h"

#include "api/morvek_license.h"
#include "client/morvek_client.h"
#include "foundation/singleton.h"
#include "morvek-subscription/interface_candidates.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using InterfaceCandidates::ServiceStatus;
using ms::test::Misbehaviour;

namespace {

using HealthCheck = HostScenario;

// A registered host whose client last acted for a user: the check still
// goes out without credentials, client certificate or gateway prefix.
TEST_F(HealthCheck, StatusOfTheServer)
{
    placeRegisteredHost();
    // User credentials are placed on the shared client so the test can show that healthCheck does
    // not send them.
    Singleton<MorvekSubscription::MorvekLicense>::instance()->client()->setAutorizeInfo(
        {AuthInfo::Type::UserPassword, USER, PASSWORD});

    const ServiceStatus status = InterfaceCandidates::healthCheck();
    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(status.message, "The server status has been received");
    // On success the details hold exactly these four members as text, with the integer uptime
    // printed in decimal.
    EXPECT_EQ(status.details, (std::map<std::string, std::string>{{"api_version", "3.2"},
                                                                   {"server_name", "morvek-test-server"},
                                                                   {"uptime", "4242"},
                                                                   {"version", "4.4.10"}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/system/status");
    // No Authorization header and an empty client subject mean the request carried neither
    // credentials nor a client certificate.
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[0].clientSubject, "");

    // Each call records exactly one event. Successes carry "<14>" and failures "<11>".
    const auto healthEvents = events("healthCheck");
    ASSERT_EQ(healthEvents.size(), 1u);
    EXPECT_NE(healthEvents[0].find("<14>"), std::string::npos) << healthEvents[0];
    EXPECT_NE(healthEvents[0].find("text='The server status has been received'"), std::string::npos);
}

// A case with code 0 checks uptime in the details; any other code checks the failure message and
// expects empty details.
struct Reply {
    const char* name;
    const char* json;   // the status reply
    int code;
    const char* uptime; // details["uptime"] on success
    const char* message; // on failure
};

void PrintTo(const Reply& c, std::ostream* out)
{
    *out << c.name;
}

class HealthReply : public HealthCheck, public ::testing::WithParamInterface<Reply> {};

TEST_P(HealthReply, IsReadOrRefused)
{
    // Replaces the body the test server returns for the status request.
    ASSERT_TRUE(server.setStatus(web::json::value::parse(GetParam().json)));
    const ServiceStatus status = InterfaceCandidates::healthCheck();
    EXPECT_EQ(status.code, GetParam().code);
    if (GetParam().code == 0) {
        // The uptime keeps its sign when printed, and extra members in the reply never add
        // details.
        EXPECT_EQ(status.details.at("uptime"), GetParam().uptime);
        EXPECT_EQ(status.details.size(), 4u);
    } else {
        EXPECT_EQ(status.message, GetParam().message);
        EXPECT_TRUE(status.details.empty());
        const auto healthEvents = events("healthCheck");
        ASSERT_EQ(healthEvents.size(), 1u);
        EXPECT_NE(healthEvents[0].find("<11>"), std::string::npos) << healthEvents[0];
    }
}

// Three valid text members, joined with the case literals by adjacent string concatenation.
#define VALID_TEXTS R"("version": "1", "api_version": "2", "server_name": "s")"

INSTANTIATE_TEST_SUITE_P(
    Api, HealthReply,
    ::testing::Values(
        Reply{"Uptime", "{" VALID_TEXTS R"(, "uptime": 3600})", 0, "3600", ""},
        Reply{"NegativeUptime", "{" VALID_TEXTS R"(, "uptime": -7})", 0, "-7", ""},
        Reply{"LargestUptime", "{" VALID_TEXTS R"(, "uptime": 2147483647})", 0, "2147483647", ""},
        Reply{"ExtraMembers", "{" VALID_TEXTS R"(, "uptime": 1, "release": 5, "result": true})", 0, "1", ""},
        Reply{"UptimeBeyond32Bits", "{" VALID_TEXTS R"(, "uptime": 2147483648})", 1, "",
              "The server status has no 32-bit integer member \"uptime\""},
        Reply{"UptimeFraction", "{" VALID_TEXTS R"(, "uptime": 1.5})", 1, "",
              "The server status has no 32-bit integer member \"uptime\""},
        Reply{"UptimeAsText", "{" VALID_TEXTS R"(, "uptime": "3600"})", 1, "",
              "The server status has no 32-bit integer member \"uptime\""},
        Reply{"UptimeMissing", "{" VALID_TEXTS "}", 1, "",
              "The server status has no 32-bit integer member \"uptime\""},
        Reply{"VersionMissing", R"({"api_version": "2", "server_name": "s", "uptime": 1})", 1, "",
              "The server status has no text member \"version\""},
        Reply{"ServerNameNumber", R"({"version": "1", "api_version": "2", "server_name": 3, "uptime": 1})", 1,
              "", "The server status has no text member \"server_name\""},
        Reply{"ApiVersionNull", R"({"version": "1", "api_version": null, "server_name": "s", "uptime": 1})", 1,
              "", "The server status has no text member \"api_version\""},
        Reply{"Array", R"([1, 2])", 1, "", "The server status is not a JSON object"},
        Reply{"Text", R"("up")", 1, "", "The server status is not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// message holds only the start of the expected text when the rest depends on the parser.
struct Failure {
    const char* name;
    Misbehaviour::Mode mode;
    int status;
    const char* message; // empty: only its start is known
};

void PrintTo(const Failure& c, std::ostream* out)
{
    *out << c.name;
}

class HealthFailure : public HealthCheck, public ::testing::WithParamInterface<Failure> {};

TEST_P(HealthFailure, GivesCodeOneWithTheReason)
{
    Misbehaviour rule;
    rule.mode = GetParam().mode;
    rule.status = GetParam().status;
    ASSERT_TRUE(server.misbehave(rule));
    const ServiceStatus status = InterfaceCandidates::healthCheck();
    EXPECT_EQ(status.code, 1);
    // rfind with position 0 returning 0 is a prefix test. For example, "The server status is not
    // valid JSON: " matches whatever parser detail follows it.
    EXPECT_EQ(status.message.rfind(GetParam().message, 0), 0u) << status.message;
    EXPECT_TRUE(status.details.empty());
    const auto healthEvents = events("healthCheck");
    ASSERT_EQ(healthEvents.size(), 1u);
    EXPECT_NE(healthEvents[0].find("<11>"), std::string::npos) << healthEvents[0];
}

// An error status passes through the server's text, a closed connection reads as a failed
// connection, and both a malformed reply and an empty 200 body fail JSON parsing.
INSTANTIATE_TEST_SUITE_P(
    Api, HealthFailure,
    ::testing::Values(Failure{"ErrorStatus", Misbehaviour::Mode::Status, 503, "Server response: Test error 503"},
                      Failure{"NoAnswer", Misbehaviour::Mode::Close, 0, "Failed to connect to server"},
                      Failure{"Malformed", Misbehaviour::Mode::Malformed, 0, "The server status is not valid JSON: "},
                      Failure{"EmptyBody", Misbehaviour::Mode::Raw, 200, "The server status is not valid JSON: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that the configured CA file does not vouch for gets no request.
TEST_F(HealthCheck, ServerOutsideTheConfiguredCaIsRefused)
{
    // With the client certificate file set as the CA, the test server's certificate cannot be
    // verified. The connection fails before any request and reports the same message as a server
    // that does not answer.
    Singleton<Config>::instance()->setCaCert(ms::test::clientCertFile());
    const ServiceStatus status = InterfaceCandidates::healthCheck();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Failed to connect to server");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
