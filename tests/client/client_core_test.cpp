#include "client_fixture.h"

#include "client/reply_body.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "support/locales.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <cpprest/http_client.h>

#include <arpa/inet.h>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ms::test::Misbehaviour;

// A loopback port on which nothing listens. The socket stays bound (but
// not listening) while the object lives, so connections to the port are
// refused and no test server started meanwhile can be handed that port.
class ClosedPort {
public:
    ClosedPort()
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~ClosedPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

Misbehaviour rule(Misbehaviour::Mode mode, const std::string& path = {}, int status = 0,
                  const std::string& body = {}, const std::string& contentType = {})
{
    Misbehaviour result;
    result.mode = mode;
    result.path = path;
    result.status = status;
    result.body = body;
    result.contentType = contentType;
    return result;
}

const char* const INSECURE_WARNING =
    "An insecure connection to the server is in use. Disable 'insecure' option in the config, see documentation";

} // namespace

TEST(ClientNoAnswer, ClosedPortGivesTheNoAnswerResponse)
{
    const ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    Config* config = Singleton<Config>::instance();
    config->setBaseUrl("https://127.0.0.1");
    ASSERT_TRUE(config->setPort(closed.port()));
    LogCapture log;
    MorvekClient client;
    const auto response = client.healthCheck();
    EXPECT_EQ(response.status_code(), 0xFFFF);
    EXPECT_TRUE(response.headers().empty());
    std::string error;
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Failed to connect to server");
    EXPECT_NE(log.text().find("HTTP exception: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(". Code: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(". Message: "), std::string::npos) << log.text();
    // Logging it changes nothing and writes nothing more.
    MorvekClient::printResponseError(response);
    EXPECT_EQ(count(log.text(), "ERROR"), 1u) << log.text();
}

TEST_F(ClientTest, ServerThatClosesWithoutAnswer)
{
    ASSERT_TRUE(server.misbehave(rule(Misbehaviour::Mode::Close)));
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    const auto response = client.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
    std::string error;
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Failed to connect to server");

    // The next request starts with a clean error text.
    ASSERT_TRUE(server.clearMisbehaviour());
    const auto next = client.getOwnersList(USER);
    EXPECT_EQ(next.status_code(), 200);
    client.getResponseError(response, error);
    EXPECT_EQ(error, "");
}

// A reply whose body breaks off is no answer; the failure of the body
// (which cpprestsdk reports apart from the status line) is taken here
// rather than left to end the process.
TEST_F(ClientTest, ReplyCutShort)
{
    ASSERT_TRUE(server.misbehave(rule(Misbehaviour::Mode::Truncated, "owners")));
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    LogCapture log;
    const auto response = client.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
    std::string error;
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Failed to connect to server");
    EXPECT_NE(log.text().find("HTTP exception: "), std::string::npos) << log.text();
    EXPECT_EQ(server.requests().size(), 1u);
}

// The error text a failed reply carries, read as the services read it:
// some look at the JSON first and ask for the error text afterwards.
TEST_F(ClientTest, ErrorBodyText)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    ASSERT_TRUE(server.misbehave(rule(Misbehaviour::Mode::Status, "owners", 403,
                                      R"({"displayMessage": "User admin may not list owners"})")));
    auto response = client.getOwnersList(USER);
    ASSERT_EQ(response.status_code(), 403);
    std::string error;
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Server response: User admin may not list owners");

    // The body is still there for the caller, and again for a second look.
    const auto json = response.extract_json().get();
    EXPECT_EQ(json.at("displayMessage").as_string(), "User admin may not list owners");
    error.clear();
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Server response: User admin may not list owners");

    LogCapture log;
    MorvekClient::printResponseError(response);
    EXPECT_NE(log.text().find("Server response: User admin may not list owners"), std::string::npos) << log.text();

    // The other order: the caller reads the JSON first.
    auto again = client.getOwnersList(USER);
    EXPECT_TRUE(again.extract_json().get().is_object());
    error.clear();
    client.getResponseError(again, error);
    EXPECT_EQ(error, "Server response: User admin may not list owners");
    MorvekClient::printResponseError(again);
    EXPECT_EQ(count(log.text(), "Server response: User admin may not list owners"), 2u) << log.text();

    // A reply of the server itself (unknown user) goes the same way.
    ASSERT_TRUE(server.clearMisbehaviour());
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, "wrong"});
    response = client.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), 401);
    client.getResponseError(response, error);
    EXPECT_EQ(error.rfind("Server response: Invalid username or password", 0), 0u) << error;
}

TEST_F(ClientTest, ErrorBodyThatIsNotJson)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    const Misbehaviour rules[] = {
        rule(Misbehaviour::Mode::Malformed),
        rule(Misbehaviour::Mode::Raw, "", 500, "<html>Proxy Error</html>", "text/html"),
    };
    for (const auto& misbehaviour : rules) {
        ASSERT_TRUE(server.clearMisbehaviour());
        ASSERT_TRUE(server.misbehave(misbehaviour));
        const auto response = client.getOwnersList(USER);
        ASSERT_NE(response.status_code(), MorvekClient::NO_ANSWER);
        std::string error;
        client.getResponseError(response, error);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("Server response"), std::string::npos) << error;
        LogCapture log;
        MorvekClient::printResponseError(response);
        EXPECT_NE(log.text().find("ERROR"), std::string::npos);
    }
}

// Well-formed JSON of the wrong shape is a reply like any other; its error
// text is the default one.
TEST_F(ClientTest, WronglyTypedReply)
{
    ASSERT_TRUE(server.misbehave(rule(Misbehaviour::Mode::WrongType, "", 400)));
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    auto response = client.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), 400);
    std::string error;
    client.getResponseError(response, error);
    EXPECT_EQ(error, "Server response does not contain error text");
    EXPECT_TRUE(response.extract_json().get().is_string());
}

// A reply past the client's bound is a failed request with a clear text,
// whether the server declares its size or just keeps sending; the client
// is as good as before for the next request.
TEST_F(ClientTest, ReplyLargerThanTheBoundIsRefused)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    const std::string expected = "Server reply is larger than " + std::to_string(ReplyBody::MAX_SIZE) + " bytes";
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "body until the connection ends");
        Misbehaviour huge = rule(Misbehaviour::Mode::Huge, "owners");
        huge.bytes = ReplyBody::MAX_SIZE + 1;
        huge.declareLength = declared;
        huge.times = 1;
        ASSERT_TRUE(server.misbehave(huge));
        LogCapture log;
        const auto response = client.getOwnersList(USER);
        EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
        std::string error;
        client.getResponseError(response, error);
        EXPECT_EQ(error, expected);
        EXPECT_NE(log.text().find("ERROR " + expected), std::string::npos) << log.text();

        EXPECT_EQ(client.getOwnersList(USER).status_code(), 200);
    }
}

// An answer later than the client's timeout counts as no answer.
TEST_F(ClientTest, LateAnswer)
{
    Misbehaviour late = rule(Misbehaviour::Mode::Delay, "owners");
    late.seconds = 2;
    ASSERT_TRUE(server.misbehave(late));
    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::seconds(1));
    MorvekClient impatient(config);
    impatient.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    LogCapture log;
    const auto response = impatient.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
    std::string error;
    impatient.getResponseError(response, error);
    EXPECT_EQ(error, "Failed to connect to server");
    EXPECT_NE(log.text().find("HTTP exception: "), std::string::npos) << log.text();

    // The same server answers a request that may wait.
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    EXPECT_EQ(client.getOwnersList(USER).status_code(), 200);
}

TEST(ClientResponseError, JsonForms)
{
    const std::string none = "Server response does not contain error text";
    const struct {
        const char* json;
        std::string expected;
    } cases[] = {
        {R"({"detail": "d", "displayMessage": "m"})", "Server response: m"},
        {R"({"detail": "d"})", "Server response: d"},
        {R"({"detail": {"detail": "inner"}})", "Server response: inner"},
        {R"({"detail": {"displayMessage": "inner"}, "displayMessage": 5})", "Server response: inner"},
        {R"({"detail": "d", "displayMessage": {"other": 1}})", none},
        {R"({})", none},
        {R"([{"detail": "d"}])", none},
        {R"("detail")", none},
        {R"({"detail": null, "displayMessage": ["x"]})", none},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        std::string out = "previous";
        MorvekClient::getResponseError(web::json::value::parse(test.json), out);
        EXPECT_EQ(out, test.expected);
    }
}

TEST_F(ClientTest, InsecureWarningOncePerProcess)
{
    Singleton<Config>::instance()->setInsecure(true);
    Logger::setVerbose(false);
    StderrCapture err;
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(client.healthCheck().status_code(), 200);
    EXPECT_EQ(client.healthCheck().status_code(), 200);
    MorvekClient other;
    other.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(other.healthCheck().status_code(), 200);
    const std::string text = err.text();
    EXPECT_EQ(count(text, INSECURE_WARNING), 1u) << text;
    EXPECT_FALSE(Logger::isVerbose());
}

TEST_F(ClientTest, NoInsecureWarningWhenTheFirstRequestWasSecure)
{
    trustTestCaSystemWide();
    StderrCapture err;
    EXPECT_EQ(client.healthCheck().status_code(), 200);
    Singleton<Config>::instance()->setInsecure(true);
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(client.healthCheck().status_code(), 200);
    EXPECT_EQ(count(err.text(), INSECURE_WARNING), 0u);
}

// Certificate validation is on unless the configuration says otherwise:
// a server the CA file does not vouch for gets no request.
TEST_F(ClientTest, UntrustedServerIsRefused)
{
    Singleton<Config>::instance()->setCaCert(ms::test::clientCertFile());
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    EXPECT_EQ(client.getOwnersList(USER).status_code(), MorvekClient::NO_ANSWER);
    EXPECT_TRUE(server.requests().empty());

    // The mode without authentication trusts the same CA file, no more.
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(client.healthCheck().status_code(), MorvekClient::NO_ANSWER);
    EXPECT_TRUE(server.requests().empty());
}

// The configured CA vouches for the server's certificate, but the name the
// client asked for must be in it too: a certificate of the same CA for
// another name gets no request, whichever way the client authenticates.
TEST_F(ClientTest, ServerCertifiedForAnotherNameIsRefused)
{
    trustTestCaSystemWide();
    const struct {
        const char* commonName;
        const char* altName;
        bool reached;
    } cases[] = {
        {"127.0.0.1", "IP:127.0.0.1", true}, // the name the client asks for
        {"other.example", "DNS:other.example", false},
        {"localhost", "DNS:localhost", false},
        {"127.0.0.2", "IP:127.0.0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altName);
        // The test PKI, with a server certificate for the case's name.
        const std::string dir = ms::test::makeTempDir("named-pki");
        for (const auto& entry : std::filesystem::directory_iterator(server.pkiDir())) {
            const std::string name = entry.path().filename().string();
            if (name != "server.crt" && name != "server.key")
                std::filesystem::create_symlink(entry.path(), dir + "/" + name);
        }
        ASSERT_TRUE(ms::test::makeServerCert(dir + "/server.crt", dir + "/server.key", {c.altName}, {}, {}, true,
                                             c.commonName));
        ms::test::TestServer named;
        std::string error;
        ASSERT_TRUE(named.start(dir, &error)) << error;
        ASSERT_TRUE(named.addUser(USER, PASSWORD, {OWNER}));
        ASSERT_TRUE(named.addConsumer(UUID, OWNER, consumerDir));
        named.configureClient();

        const int expected = c.reached ? 200 : MorvekClient::NO_ANSWER;
        client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
        EXPECT_EQ(client.healthCheck().status_code(), expected);
        client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
        EXPECT_EQ(client.getOwnersList(USER).status_code(), expected);
        client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
        EXPECT_EQ(client.getEntitlements(UUID).status_code(), expected);
        EXPECT_EQ(named.requests().size(), c.reached ? 3u : 0u);
    }
}

// The server is vouched for by the configured CA file alone (not by the
// system's trust store); the mode without authentication reaches it all
// the same, and sends neither credentials nor the consumer's certificate,
// although both were installed by the modes before.
TEST_F(ClientTest, ModeWithoutAuthenticationTrustsTheConfiguredCa)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    EXPECT_EQ(client.healthCheck().status_code(), 200);
    const auto wire = lastRequest();
    EXPECT_FALSE(wire.hasCredentials);
    EXPECT_FALSE(wire.header("Authorization").has_value());
    EXPECT_EQ(wire.clientSubject, "");
    EXPECT_EQ(wire.path, "/system/status");
}

TEST_F(ClientTest, RedirectIsNotFollowed)
{
    Misbehaviour redirect = rule(Misbehaviour::Mode::Redirect, "owners", 302);
    redirect.location = server.url() + "/elsewhere/owners-copy";
    ASSERT_TRUE(server.misbehave(redirect));
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    const auto response = client.getOwnersList(USER);
    EXPECT_EQ(response.status_code(), 302);
    EXPECT_EQ(response.headers().find("Location")->second, server.url() + "/elsewhere/owners-copy");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, SERVER_PREFIX + "/users/admin/owners");

    // Also a client given a configuration that asks for redirects.
    web::http::client::http_client_config config;
    config.set_max_redirects(5);
    MorvekClient configured(config);
    configured.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    EXPECT_EQ(configured.getOwnersList(USER).status_code(), 302);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, CredentialsLeaveWithTheirMode)
{
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    client.getOwnersList(USER);
    EXPECT_TRUE(lastRequest().hasCredentials);

    client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    client.getEntitlements(UUID);
    auto wire = lastRequest();
    EXPECT_FALSE(wire.hasCredentials);
    EXPECT_EQ(wire.clientCN, UUID);

    client.setCredentials(USER, PASSWORD);
    client.getOwnersList(USER);
    wire = lastRequest();
    EXPECT_TRUE(wire.hasCredentials);
    EXPECT_EQ(wire.clientSubject, "");

    Singleton<Config>::instance()->setInsecure(true);
    client.setAutorizeInfo({AuthInfo::Type::None, "", ""});
    client.healthCheck();
    wire = lastRequest();
    EXPECT_FALSE(wire.hasCredentials);
    EXPECT_EQ(wire.clientSubject, "");
}

// A consumer directory without identity files: the TLS set-up logs its
// failure and stops there, so the server's CA is not loaded either and the
// connection is refused on the client's side.
TEST_F(ClientTest, MissingConsumerFilesAreLogged)
{
    Singleton<Config>::instance()->setConsumerCertDir(ms::test::makeTempDir("no-consumer"));
    LogCapture log;
    client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    const auto response = client.getEntitlements(UUID);
    EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
    EXPECT_NE(log.text().find("SSL context error: use_certificate_file"), std::string::npos) << log.text();
    EXPECT_TRUE(server.requests().empty());
}

// A consumer key that arrived encrypted must fail the TLS set-up, not make
// OpenSSL ask for a pass phrase on the host program's terminal or input.
TEST_F(ClientTest, EncryptedConsumerKeyAsksForNoPassPhrase)
{
    const std::string key = consumerDir + "/key.pem";
    ASSERT_TRUE(ms::test::encryptKeyFile(key, "secret"));
    ASSERT_NE(ms::test::readText(key).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);

    const std::string line = "typed by the host program's user\n";
    EXPECT_EQ(ms::test::inputLeftAfter(line,
                                       [&] {
                                           client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
                                           return client.getEntitlements(UUID).status_code()
                                               == MorvekClient::NO_ANSWER;
                                       }),
              line);
    EXPECT_TRUE(server.requests().empty());
}

// Configuration values that pass their validators but make no valid URI
// end as the no-answer response with a readable reason.
TEST_F(ClientTest, UnparsableRequestUri)
{
    Config* config = Singleton<Config>::instance();
    struct Case {
        const char* name;
        std::function<void()> configure;
        std::function<web::http::http_response()> send;
    };
    const Case cases[] = {
        {"prefix with a blank", [&] { ASSERT_TRUE(config->setPrefix("/api/my gateway")); },
         [&] { return client.getOwnersList(USER); }},
        {"prefix with a blank, builder path", [&] { ASSERT_TRUE(config->setPrefix("/api/my gateway")); },
         [&] { return client.listPools(OWNER, UUID); }},
        {"base URL path with a blank", [&] { ASSERT_TRUE(config->setBaseUrl("https://127.0.0.1/my base")); },
         [&] { return client.healthCheck(); }},
    };
    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        config->setPrefix(SERVER_PREFIX);
        server.configureClient();
        test.configure();
        LogCapture log;
        web::http::http_response response;
        EXPECT_NO_THROW(response = test.send());
        EXPECT_EQ(response.status_code(), MorvekClient::NO_ANSWER);
        std::string error;
        client.getResponseError(response, error);
        EXPECT_EQ(error.rfind("Cannot build the request to the server: ", 0), 0u) << error;
        EXPECT_NE(log.text().find("Cannot build the request to the server"), std::string::npos);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, BaseUrlPathAndPort)
{
    Config* config = Singleton<Config>::instance();
    // The port of the URL gives way to the configured port; its path comes
    // before every request path, with or without the gateway prefix.
    ASSERT_TRUE(config->setBaseUrl("https://127.0.0.1:1/base"));
    ASSERT_TRUE(config->setPrefix("/gw"));
    ASSERT_TRUE(server.setPaths("/base", "/gw"));
    EXPECT_EQ(client.getBaseUri().to_string(), "https://127.0.0.1:" + std::to_string(server.port()) + "/base");

    client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
    EXPECT_EQ(client.getIntermediatesCertificates().status_code(), 200);
    EXPECT_EQ(lastRequest().path, "/base/system/ca-certificate");
    EXPECT_EQ(client.getOwnersList(USER).status_code(), 200);
    EXPECT_EQ(lastRequest().path, "/base/gw/users/admin/owners");
}

TEST(ClientPaths, MakePathAndQuery)
{
    MorvekClient client;
    EXPECT_EQ(client.makePath({"consumers", "U", "entitlements"}), SERVER_PREFIX + "/consumers/U/entitlements");
    EXPECT_EQ(client.makePath({"repositories/"}), SERVER_PREFIX + "/repositories/");
    EXPECT_EQ(client.makeQuerry({{"pool", "P1"}, {"x", "a b"}}, false), "pool=P1&x=a b");
    EXPECT_EQ(client.makeQuerry({{"pool", "P1"}}, true), "?pool=P1");
    EXPECT_EQ(client.makeQuerry({}, false), "");
}

TEST(ClientRedirectRequest, FollowUpKeepsHeadersButTheBodyOnes)
{
    MorvekClient client;
    web::http::http_request request(web::http::methods::POST);
    request.headers().add("Content-Type", "application/json");
    request.headers().add("Accept", "application/json");
    request.headers().add("Host", "a");
    request.headers().add("X-Custom", "1");
    web::http::http_response response(302);
    EXPECT_FALSE(client.redirectRequest(response, request).has_value());
    response.headers().add("location", "https://example.invalid/next");
    const auto next = client.redirectRequest(response, request);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->method(), web::http::methods::GET);
    EXPECT_EQ(next->request_uri().to_string(), "https://example.invalid/next");
    EXPECT_TRUE(next->headers().has("Accept"));
    EXPECT_TRUE(next->headers().has("X-Custom"));
    EXPECT_FALSE(next->headers().has("Host"));
    EXPECT_FALSE(next->headers().has("Content-Type"));
}

// The language sent is that of the messages, even when other categories
// name other locales.
TEST(ClientLanguage, FromTheMessagesLocale)
{
    const struct {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "C", "en"},
        {nullptr, nullptr, "C.UTF-8", "en"},
        {nullptr, nullptr, "xx_YY.UTF-8", "en"},
        {"C.UTF-8", nullptr, "xx_YY.UTF-8", "en"},
        // LC_CTYPE and LC_MESSAGES differ: the locale's name is composite.
        {nullptr, "C", "C.UTF-8", "en"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.lang) + " " + (test.lcMessages ? test.lcMessages : "-"));
        unsetenv("LANGUAGE");
        test.lcAll ? setenv("LC_ALL", test.lcAll, 1) : unsetenv("LC_ALL");
        test.lcMessages ? setenv("LC_MESSAGES", test.lcMessages, 1) : unsetenv("LC_MESSAGES");
        setenv("LANG", test.lang, 1);
        // As the library does when it is loaded.
        std::setlocale(LC_ALL, "");
        EXPECT_EQ(MorvekClient::getLanguage(), test.expected);
    }
}

// A real language, with a locale compiled for the test.
TEST(ClientLanguage, NamedLanguage)
{
    std::string output;
    const std::string dir = ms::test::compiledLocales({"de_DE.UTF-8", "ru_RU.UTF-8"}, &output);
    if (dir.empty())
        GTEST_SKIP() << "cannot compile a locale here: " << output;
    setenv("LOCPATH", dir.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "ru_RU.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    EXPECT_EQ(MorvekClient::getLanguage(), "ru");
    // Messages in German, everything else Russian.
    setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    EXPECT_EQ(MorvekClient::getLanguage(), "de");
    // The language is asked for on every request: it must cost no memory
    // that is never given back (the leak check of the sanitizer build).
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(MorvekClient::getLanguage(), "de");
    web::http::http_headers headers;
    MorvekClient::setJsonHeaders(headers);
    EXPECT_EQ(headers["Accept-Language"], "de");
    EXPECT_EQ(headers["Accept"], "application/json");
    EXPECT_EQ(headers["Content-Type"], "application/json");
}
