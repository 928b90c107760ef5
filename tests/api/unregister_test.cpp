// Unregistration against the test subscription server, each case in a
// process of its own inside the sandbox.
#include "host_fixture.h"

#include "api/morvek_license.h"
#include "client/morvek_client.h"
#include "foundation/config.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "morvek-subscription/morvek_subscription.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using MorvekSubscription::ClientStatus;
using ms::test::Misbehaviour;

namespace {

class Unregister : public HostScenario {
protected:
    // The requests the server got, after the case's set-up.
    std::vector<ms::test::RecordedRequest> wire() { return server.requests(); }

    void expectRegistrationFilesKept()
    {
        for (const std::string& path : registrationFiles())
            EXPECT_TRUE(pathExists(path));
        EXPECT_NE(ms::test::readText(DROP_IN_FILE).find("repo.example.test"), std::string::npos);
    }

    void expectUnrelatedFilesKept()
    {
        for (const std::string& path : unrelatedFiles())
            EXPECT_TRUE(pathExists(path));
    }

    // The mode the shared client was left in, as the next request shows it.
    ms::test::RecordedRequest nextRequestAsSent()
    {
        EXPECT_TRUE(server.clearRequests());
        Singleton<MorvekSubscription::MorvekLicense>::instance()->client()->getOwnersList(USER);
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? ms::test::RecordedRequest() : requests.back();
    }
};

TEST_F(Unregister, RegisteredHostLosesEverythingTheRegistrationLeft)
{
    placeRegisteredHost();
    ASSERT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::Registered);

    const ClientStatus status = MorvekSubscription::unregisterClient("");
    EXPECT_EQ(status.code, ClientStatus::NotRegistered);
    EXPECT_EQ(status.message, "System has been unregistered");

    const auto requests = wire();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, std::string(PREFIX) + "/consumers/" + UUID);
    EXPECT_EQ(requests[0].clientCN, UUID);
    EXPECT_FALSE(requests[0].hasCredentials);
    EXPECT_EQ(server.state().at("consumers").size(), 0u);

    for (const std::string& path : registrationFiles())
        EXPECT_FALSE(pathExists(path));
    expectUnrelatedFilesKept();
    EXPECT_EQ(ms::test::readText(DROP_IN_FILE), emptyDropIn());

    const auto unregisterEvents = events("unregister");
    ASSERT_EQ(unregisterEvents.size(), 1u);
    EXPECT_NE(unregisterEvents[0].find("<14>"), std::string::npos) << unregisterEvents[0];
    EXPECT_NE(unregisterEvents[0].find("text='System has been unregistered'"), std::string::npos);

    const ClientStatus after = MorvekSubscription::clientStatus();
    EXPECT_EQ(after.code, ClientStatus::NotRegistered);
    EXPECT_TRUE(after.details.empty());

    const auto next = nextRequestAsSent();
    EXPECT_EQ(next.clientSubject, "");
    EXPECT_FALSE(next.hasCredentials);
}

// Staged files, backups and records that changes of a process that is gone
// left (an older version's names included) may hold keys: none stays.
TEST_F(Unregister, LeavesNoKeyInAHiddenFile)
{
    placeRegisteredHost();
    placeLeftovers();

    EXPECT_EQ(MorvekSubscription::unregisterClient("").code, ClientStatus::NotRegistered);
    EXPECT_EQ(hiddenEntries(), foreignHiddenFiles());
}

TEST_F(Unregister, HostThatIsNotRegisteredSendsNothing)
{
    const ClientStatus status = MorvekSubscription::unregisterClient("");
    EXPECT_EQ(status.code, ClientStatus::NotRegistered);
    EXPECT_EQ(status.message, "The system is not registered");
    EXPECT_TRUE(wire().empty());
    const auto unregisterEvents = events("unregister");
    ASSERT_EQ(unregisterEvents.size(), 1u);
    EXPECT_NE(unregisterEvents[0].find("text='The system is not registered'"), std::string::npos);
}

struct ServerFailure {
    const char* name;
    Misbehaviour::Mode mode;
    int status;
    const char* message;
};

class UnregisterRefused : public Unregister, public ::testing::WithParamInterface<ServerFailure> {};

// The server keeps the consumer, so the host keeps its registration whole:
// identity, certificates, apt files and the identity in memory.
TEST_P(UnregisterRefused, HostStaysRegistered)
{
    placeRegisteredHost();
    Misbehaviour rule;
    rule.mode = GetParam().mode;
    rule.method = "DELETE";
    rule.status = GetParam().status;
    ASSERT_TRUE(server.misbehave(rule));

    const ClientStatus status = MorvekSubscription::unregisterClient("");
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, GetParam().message);
    EXPECT_EQ(wire().size(), 1u);
    expectRegistrationFilesKept();
    expectUnrelatedFilesKept();

    const auto unregisterEvents = events("unregister");
    ASSERT_EQ(unregisterEvents.size(), 1u);
    EXPECT_NE(unregisterEvents[0].find("<11>"), std::string::npos) << unregisterEvents[0];
    EXPECT_NE(unregisterEvents[0].find(std::string("text='Response error: ") + GetParam().message + "'"),
              std::string::npos)
        << unregisterEvents[0];

    const ClientStatus after = MorvekSubscription::clientStatus();
    EXPECT_EQ(after.code, ClientStatus::Registered);
    EXPECT_EQ(after.details.at("uuid"), UUID);
    // Still the consumer: the next request carries its certificate.
    EXPECT_EQ(nextRequestAsSent().clientCN, UUID);
}

INSTANTIATE_TEST_SUITE_P(
    Api, UnregisterRefused,
    ::testing::Values(ServerFailure{"ErrorStatus", Misbehaviour::Mode::Status, 500, "Server response: Test error 500"},
                      ServerFailure{"Forbidden", Misbehaviour::Mode::Status, 403, "Server response: Test error 403"},
                      ServerFailure{"NoAnswer", Misbehaviour::Mode::Close, 0, "Failed to connect to server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Unregister, WithoutRootNothingHappens)
{
    placeRegisteredHost();
    utils::setIsRoot([] { return false; });

    const ClientStatus status = MorvekSubscription::unregisterClient("");
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    EXPECT_TRUE(wire().empty());
    expectRegistrationFilesKept();
    EXPECT_TRUE(events("unregister").empty());
    EXPECT_NE(logText().find("ERROR Insufficient user privileges (use sudo)"), std::string::npos);
}

// The server URL applies to this process's configuration only: the
// configured server is not reachable, the one named in the call is, and
// the configuration file stays as it was.
TEST_F(Unregister, ServerUrlReplacesTheConfiguredServerForThisProcess)
{
    placeRegisteredHost();
    Config* config = Singleton<Config>::instance();
    config->setBaseUrl("https://unreachable.invalid");
    config->setPort(1);

    const ClientStatus status = MorvekSubscription::unregisterClient(server.url());
    EXPECT_EQ(status.code, ClientStatus::NotRegistered);
    EXPECT_EQ(wire().size(), 1u);
    EXPECT_EQ(config->baseUrl(), "https://127.0.0.1");
    EXPECT_EQ(config->port(), server.port());
    EXPECT_FALSE(pathExists(Config::CONFIG_PATH));
}

TEST_F(Unregister, MalformedServerUrlStopsBeforeAnything)
{
    placeRegisteredHost();
    const ClientStatus status = MorvekSubscription::unregisterClient("ftp://127.0.0.1/x");
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Error parsing 'server-url' argument");
    EXPECT_TRUE(wire().empty());
    expectRegistrationFilesKept();
    EXPECT_TRUE(events("unregister").empty());
}

struct LocalFailure {
    const char* name;
    std::string readOnlyDir;
    std::vector<std::string> kept; // files that must still be there
    std::vector<std::string> gone; // files that must be gone
    bool dropInEmptied;
};

void PrintTo(const LocalFailure& c, std::ostream* out)
{
    *out << c.name;
}

class UnregisterLocalFailure : public Unregister, public ::testing::WithParamInterface<LocalFailure> {};

// The server has let the consumer go, but a file stays on the host: the
// result says so instead of reporting a clean unregistration.
TEST_P(UnregisterLocalFailure, ReportsUnregisteredWithErrors)
{
    placeRegisteredHost();
    makeReadOnly(GetParam().readOnlyDir);

    const ClientStatus status = MorvekSubscription::unregisterClient("");
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "System has been unregistered with errors, please check the log");
    EXPECT_EQ(server.state().at("consumers").size(), 0u);
    for (const std::string& path : GetParam().kept)
        EXPECT_TRUE(pathExists(path));
    for (const std::string& path : GetParam().gone)
        EXPECT_FALSE(pathExists(path));
    EXPECT_EQ(ms::test::readText(DROP_IN_FILE) == emptyDropIn(), GetParam().dropInEmptied);
    expectUnrelatedFilesKept();

    const auto unregisterEvents = events("unregister");
    ASSERT_EQ(unregisterEvents.size(), 1u);
    EXPECT_NE(unregisterEvents[0].find("<11>"), std::string::npos) << unregisterEvents[0];
    EXPECT_NE(unregisterEvents[0].find("with errors"), std::string::npos);
    // The mode without authentication is installed all the same.
    EXPECT_EQ(nextRequestAsSent().clientSubject, "");
}

INSTANTIATE_TEST_SUITE_P(
    Api, UnregisterLocalFailure,
    ::testing::Values(
        // The removals stop at the consumer identity; the apt files went before.
        LocalFailure{"ConsumerDirectory", CONSUMER_DIR,
                     {CONSUMER_DIR + "/key.pem", CONSUMER_DIR + "/cert.pem", ENTITLEMENT_DIR + "/AA01.pem",
                      INTERMEDIATE_DIR + "/intermediate-chain.pem", SOURCES_FILE},
                     {REPO_DIR + "/repo.crt", REPO_DIR + "/repo.key", REPO_DIR + "/chain.pem"},
                     true},
        LocalFailure{"EntitlementDirectory", ENTITLEMENT_DIR,
                     {ENTITLEMENT_DIR + "/AA01.pem", INTERMEDIATE_DIR + "/intermediate-chain.pem", SOURCES_FILE},
                     {CONSUMER_DIR + "/key.pem", CONSUMER_DIR + "/cert.pem", REPO_DIR + "/repo.crt"},
                     true},
        LocalFailure{"DropInDirectory", "/etc/apt/apt.conf.d",
                     {},
                     {CONSUMER_DIR + "/key.pem", ENTITLEMENT_DIR + "/AA01.pem",
                      INTERMEDIATE_DIR + "/intermediate-chain.pem", SOURCES_FILE, REPO_DIR + "/repo.key"},
                     false},
        LocalFailure{"RepositoryCertificateDirectory", REPO_DIR,
                     {REPO_DIR + "/repo.crt", REPO_DIR + "/repo.key"},
                     {CONSUMER_DIR + "/key.pem", ENTITLEMENT_DIR + "/AA01.pem", SOURCES_FILE},
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

class UnregisterIdentity : public Unregister, public ::testing::WithParamInterface<IdentityCopyNames> {};

// The consumer store takes any file whose stem is "cert" or "key" as the
// identity. An unregistration that reports the host unregistered leaves no
// identity of the consumer the server has just deleted.
TEST_P(UnregisterIdentity, ReportsUnregisteredOnlyWhenNoIdentityIsLeft)
{
    placeRegisteredHost();
    std::filesystem::copy_file(CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/" + GetParam().cert);
    std::filesystem::copy_file(CONSUMER_DIR + "/key.pem", CONSUMER_DIR + "/" + GetParam().key);

    const ClientStatus status = MorvekSubscription::unregisterClient("");
    const ClientStatus after = MorvekSubscription::clientStatus();

    EXPECT_EQ(server.state().at("consumers").size(), 0u);
    EXPECT_EQ(status.code, ClientStatus::NotRegistered) << status.message;
    EXPECT_EQ(after.code, ClientStatus::NotRegistered)
        << "unregister: " << status.code << " \"" << status.message << "\"; uuid "
        << (after.details.count("uuid") ? after.details.at("uuid") : "");
}

INSTANTIATE_TEST_SUITE_P(Api, UnregisterIdentity,
                         ::testing::Values(IdentityCopyNames{"cert", "key"}, IdentityCopyNames{"cert.old", "key.old"}),
                         [](const auto& info) { return std::to_string(info.index); });

} // namespace
