#include "client_fixture.h"

#include "foundation/config.h"
#include "foundation/singleton.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <functional>
#include <optional>

namespace {

enum class Auth { None, User, Consumer };

struct RequestCase {
    const char* name;
    Auth auth;
    std::function<web::http::http_response(MorvekClient&)> send;
    const char* method;
    std::string path;
    std::string query;
    bool jsonHeaders;
    web::http::status_code status;
};

} // namespace

// Every request operation against the server, in the order a host's life
// uses them: what went over the wire and what the server made of it.
TEST_F(ClientTest, EveryRequestOnTheWire)
{
    trustTestCaSystemWide();
    const std::string poolId = server.addPool(
        OWNER, web::json::value::parse(R"({"id": "ff8080817e5b2ab4017e5b3c6f1e0002", "productId": "100",
                                           "productName": "Morvek Linux Server", "quantity": 10})"));
    ASSERT_FALSE(poolId.empty());
    // An entitlement the host already holds, so that its serial, certificate
    // and removal have something to act on.
    const auto entitlement = server.issueEntitlement(UUID, poolId);
    ASSERT_TRUE(entitlement.is_object());
    const std::string serial = entitlement.at("serial").as_string();
    const std::string entitlementId = entitlement.at("entitlement_id").as_string();
    ASSERT_EQ(serial.size(), 40u);

    web::json::value description = web::json::value::object();
    description["name"] = web::json::value::string("host-1");
    description["type"] = web::json::value::string("system");
    const std::string registrationBody = description.serialize();

    const std::string consumerPath = SERVER_PREFIX + "/consumers/" + UUID;
    const RequestCase cases[] = {
        {"healthCheck", Auth::None, [](MorvekClient& c) { return c.healthCheck(); },
         "GET", "/system/status", "", true, 200},
        {"getIntermediatesCertificates", Auth::User,
         [](MorvekClient& c) { return c.getIntermediatesCertificates(); },
         "GET", "/system/ca-certificate", "", true, 200},
        {"getOwnersList", Auth::User, [](MorvekClient& c) { return c.getOwnersList(USER); },
         "GET", SERVER_PREFIX + "/users/admin/owners", "", true, 200},
        {"registerConsumer", Auth::User,
         [&](MorvekClient& c) { return c.registerConsumer(OWNER, description); },
         "POST", SERVER_PREFIX + "/consumers", "owner=org1", true, 200},
        {"listPools", Auth::Consumer, [](MorvekClient& c) { return c.listPools(OWNER, UUID); },
         "GET", SERVER_PREFIX + "/owners/org1/pools", std::string("consumer=") + UUID, true, 200},
        {"createEntitlement", Auth::Consumer,
         [&](MorvekClient& c) { return c.createEntitlement(poolId); },
         "POST", consumerPath + "/entitlements", "pool=" + poolId, false, 200},
        {"getEntitlementSerialList", Auth::Consumer,
         [](MorvekClient& c) { return c.getEntitlementSerialList(); },
         "GET", consumerPath + "/certificates/serials", "", true, 200},
        {"getEntitlementCertificate", Auth::Consumer,
         [&](MorvekClient& c) { return c.getEntitlementCertificate(serial); },
         "GET", consumerPath + "/certificates", "serials=" + serial, true, 200},
        {"getEntitlements", Auth::Consumer, [](MorvekClient& c) { return c.getEntitlements(UUID); },
         "GET", consumerPath + "/entitlements", "", true, 200},
        {"repositories without owner", Auth::Consumer, [](MorvekClient& c) { return c.repositories(""); },
         "GET", SERVER_PREFIX + "/repositories/", "", false, 200},
        {"repositories", Auth::Consumer, [](MorvekClient& c) { return c.repositories(OWNER); },
         "GET", SERVER_PREFIX + "/repositories/", "owner=org1", false, 200},
        {"repositoriesCertificate", Auth::Consumer,
         [](MorvekClient& c) { return c.repositoriesCertificate(OWNER); },
         "GET", SERVER_PREFIX + "/repositories-certificate/", "owner=org1", false, 200},
        {"remove", Auth::Consumer, [&](MorvekClient& c) { return c.remove(UUID, entitlementId); },
         "DELETE", consumerPath + "/entitlements/" + entitlementId, "", true, 204},
        {"unregisterConsumer", Auth::Consumer, [](MorvekClient& c) { return c.unregisterConsumer(UUID); },
         "DELETE", consumerPath, "", true, 204},
    };

    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        switch (test.auth) {
        case Auth::None:
            client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
            break;
        case Auth::User:
            client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
            break;
        case Auth::Consumer:
            client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
            break;
        }
        ASSERT_TRUE(server.clearRequests());
        const auto response = test.send(client);
        std::string error;
        client.getResponseError(response, error);
        EXPECT_EQ(response.status_code(), test.status) << error;

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& wire = requests.front();
        EXPECT_EQ(wire.method, test.method);
        EXPECT_EQ(wire.path, test.path);
        EXPECT_EQ(wire.query, test.query);

        if (test.jsonHeaders) {
            EXPECT_EQ(wire.header("Accept"), std::optional<std::string>("application/json"));
            EXPECT_EQ(wire.header("Content-Type"), std::optional<std::string>("application/json"));
            EXPECT_EQ(wire.header("Accept-Language"), std::optional<std::string>("en"));
        } else {
            EXPECT_EQ(wire.header("Accept"), std::nullopt);
            EXPECT_EQ(wire.header("Accept-Language"), std::nullopt);
            EXPECT_EQ(wire.header("Content-Type"), std::nullopt);
        }

        EXPECT_EQ(wire.hasCredentials, test.auth == Auth::User);
        if (test.auth == Auth::User) {
            EXPECT_EQ(wire.user, USER);
            EXPECT_EQ(wire.password, PASSWORD);
        }
        if (test.auth == Auth::Consumer) {
            EXPECT_EQ(wire.clientCN, UUID);
            EXPECT_EQ(wire.clientO, OWNER);
        } else {
            EXPECT_EQ(wire.clientSubject, "");
        }
        if (std::string(test.name) == "registerConsumer") {
            EXPECT_EQ(wire.body, registrationBody);
            EXPECT_EQ(wire.header("Content-Length"), std::to_string(registrationBody.size()));
        } else {
            EXPECT_EQ(wire.body, "");
        }
    }

    // The server acted on them: the consumer it registered exists, and the
    // one that was unregistered is gone along with its entitlements.
    const auto state = server.state();
    ASSERT_TRUE(state.is_object());
    EXPECT_FALSE(state.at("consumers").has_field(UUID));
    EXPECT_EQ(state.at("consumers").size(), 1u);
    EXPECT_EQ(state.at("entitlements").size(), 0u);
}

// The replies arrive whole and can be read by the caller as the services do.
TEST_F(ClientTest, RepliesAreReadable)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    auto owners = client.getOwnersList(USER);
    ASSERT_EQ(owners.status_code(), 200);
    const auto list = owners.extract_json().get();
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.at(0).at("key").as_string(), OWNER);

    auto registration = client.registerConsumer(OWNER, web::json::value::object());
    ASSERT_EQ(registration.status_code(), 200);
    const auto record = registration.extract_json().get();
    EXPECT_EQ(record.at("owner").at("key").as_string(), OWNER);
    EXPECT_NE(record.at("idCert").at("cert").as_string().find("BEGIN CERTIFICATE"), std::string::npos);

    auto chain = client.getIntermediatesCertificates();
    ASSERT_EQ(chain.status_code(), 200);
    EXPECT_EQ(chain.extract_utf8string(true).get(), ms::test::readText(ms::test::intermediateCertFile()));
}

// Names from certificates or the server are data, never path or query
// syntax: each lands in its own segment or value.
TEST_F(ClientTest, IdentifiersArePercentEncoded)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    ASSERT_TRUE(server.addUser("j doe@example.com", "pw", {OWNER}));
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, "j doe@example.com", "pw"});
    EXPECT_EQ(client.getOwnersList("j doe@example.com").status_code(), 200);
    EXPECT_EQ(lastRequest().path, SERVER_PREFIX + "/users/j%20doe%40example.com/owners");

    EXPECT_EQ(client.registerConsumer("org 1&x=y", web::json::value::object()).status_code(), 404);
    EXPECT_EQ(lastRequest().query, "owner=org%201%26x%3Dy");

    client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    struct Case {
        const char* name;
        std::function<web::http::http_response()> send;
        std::string path;
        std::string query;
    };
    const Case cases[] = {
        {"pool with query syntax", [&] { return client.createEntitlement("p1&pool=p2"); },
         SERVER_PREFIX + "/consumers/" + UUID + "/entitlements", "pool=p1%26pool%3Dp2"},
        {"owner with a slash", [&] { return client.listPools("org1/../../users", UUID); },
         SERVER_PREFIX + "/owners/org1%2F..%2F..%2Fusers/pools", std::string("consumer=") + UUID},
        {"consumer of dots", [&] { return client.getEntitlements(".."); },
         SERVER_PREFIX + "/consumers/%2E%2E/entitlements", ""},
        {"entitlement id with a question mark", [&] { return client.remove(UUID, "e1?x=1"); },
         SERVER_PREFIX + "/consumers/" + UUID + "/entitlements/e1%3Fx%3D1", ""},
        {"uuid with a blank", [&] { return client.unregisterConsumer("a b/c"); },
         SERVER_PREFIX + "/consumers/a%20b%2Fc", ""},
        {"serial with a hash", [&] { return client.getEntitlementCertificate("12#34"); },
         SERVER_PREFIX + "/consumers/" + UUID + "/certificates", "serials=12%2334"},
        {"user of dots", [&] { return client.getOwnersList(".."); }, SERVER_PREFIX + "/users/%2E%2E/owners", ""},
        {"owner of the repository list", [&] { return client.repositories("o&p"); },
         SERVER_PREFIX + "/repositories/", "owner=o%26p"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto response = test.send();
        EXPECT_NE(response.status_code(), MorvekClient::NO_ANSWER);
        const auto wire = lastRequest();
        EXPECT_EQ(wire.path, test.path);
        EXPECT_EQ(wire.query, test.query);
    }
}

// Without a registered consumer the uuid segment is empty, as the server
// expects to refuse it.
TEST(ClientWithoutConsumer, EmptyUuidSegment)
{
    ms::test::TestServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    server.configureClient();
    Singleton<Config>::instance()->setConsumerCertDir(ms::test::makeTempDir("empty-consumer"));
    MorvekClient client;
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, "u", "p"});
    client.createEntitlement("P");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, SERVER_PREFIX + "/consumers//entitlements?pool=P");
}

// What the server is told to answer reaches the caller unchanged.
TEST_F(ClientTest, ConfiguredReplies)
{
    const auto status = web::json::value::parse(
        R"({"version": "9.9", "api_version": "4", "server_name": "gw-7", "uptime": -5})");
    ASSERT_TRUE(server.setStatus(status));
    ASSERT_TRUE(server.setCaCertificate("-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n"));
    const auto repositories = web::json::value::parse(
        R"({"repositories": [{"name": "main", "uri": "https://repo.example/deb", "suite": "bookworm"}]})");
    ASSERT_TRUE(server.setRepositories(OWNER, repositories));
    ASSERT_TRUE(server.setRepoArchive(OWNER, {{"repo.crt", "CERT"}, {"repo.key", "KEY"}}));

    Singleton<Config>::instance()->setInsecure(true);
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(client.healthCheck().extract_json().get(), status);
    EXPECT_EQ(client.getIntermediatesCertificates().extract_utf8string(true).get(),
              "-----BEGIN CERTIFICATE-----\nX\n-----END CERTIFICATE-----\n");

    client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    EXPECT_EQ(client.repositories(OWNER).extract_json().get(), repositories);
    auto archive = client.repositoriesCertificate(OWNER);
    ASSERT_EQ(archive.status_code(), 200);
    const auto bytes = archive.extract_vector().get();
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x1f); // gzip
    EXPECT_EQ(bytes[1], 0x8b);

    // Another organization's repositories are not the consumer's to see.
    EXPECT_EQ(client.repositories("org2").status_code(), 403);
}
