// Clearing the host without the server, each case in a process of its own
// inside the sandbox.
#include "host_fixture.h"

#include "foundation/root.h"
#include "morvek-subscription/interface_candidates.h"
#include "morvek-subscription/morvek_subscription.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using InterfaceCandidates::ServiceStatus;
using MorvekSubscription::ClientStatus;

namespace {

using Clear = HostScenario;

TEST_F(Clear, RemovesTheRegistrationsFilesWithoutAskingTheServer)
{
    placeRegisteredHost();
    ASSERT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::Registered);

    const ServiceStatus status = InterfaceCandidates::clear();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "The system has been cleared");
    EXPECT_TRUE(status.details.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.state().at("consumers").size(), 1u);

    for (const std::string& path : registrationFiles())
        EXPECT_FALSE(pathExists(path));
    for (const std::string& path : unrelatedFiles())
        EXPECT_TRUE(pathExists(path));
    EXPECT_EQ(ms::test::readText(DROP_IN_FILE), emptyDropIn());
    // The identity in memory went with its files.
    EXPECT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::NotRegistered);

    const auto cleanEvents = events("clean");
    ASSERT_EQ(cleanEvents.size(), 1u);
    EXPECT_NE(cleanEvents[0].find("<14>"), std::string::npos) << cleanEvents[0];
    EXPECT_NE(cleanEvents[0].find("text='The system has been cleared'"), std::string::npos);
}

// Staged files, backups and records that changes of a process that is gone
// left (an older version's names included) may hold keys: none stays.
TEST_F(Clear, LeavesNoKeyInAHiddenFile)
{
    placeRegisteredHost();
    placeLeftovers();

    EXPECT_EQ(InterfaceCandidates::clear().code, 0);
    EXPECT_EQ(hiddenEntries(), foreignHiddenFiles());
}

// A missing file is no failure: here only the consumer key is left.
TEST_F(Clear, HostWithOnlyAConsumerKey)
{
    ASSERT_TRUE(ms::test::makeConsumerCert(UUID, OWNER, CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/key.pem"));
    std::filesystem::remove(CONSUMER_DIR + "/cert.pem");

    const ServiceStatus status = InterfaceCandidates::clear();
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "The system has been cleared");
    EXPECT_FALSE(pathExists(CONSUMER_DIR + "/key.pem"));
}

TEST_F(Clear, WithoutRootNothingIsRemoved)
{
    placeRegisteredHost();
    utils::setIsRoot([] { return false; });

    const ServiceStatus status = InterfaceCandidates::clear();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    for (const std::string& path : registrationFiles())
        EXPECT_TRUE(pathExists(path));
    EXPECT_TRUE(events("clean").empty());
}

struct FailingStep {
    const char* name;
    std::string readOnlyDir;
    std::vector<std::string> kept;
    bool dropInEmptied;
    const char* logLine; // the step's own Error line
};

void PrintTo(const FailingStep& c, std::ostream* out)
{
    *out << c.name;
}

class ClearFailingStep : public Clear, public ::testing::WithParamInterface<FailingStep> {};

// One step fails; every other step still removes its files.
TEST_P(ClearFailingStep, OthersStillRun)
{
    placeRegisteredHost();
    makeReadOnly(GetParam().readOnlyDir);

    const ServiceStatus status = InterfaceCandidates::clear();
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "The system has not been cleared");

    const std::vector<std::string>& kept = GetParam().kept;
    for (const std::string& path : registrationFiles()) {
        const bool expectKept = std::find(kept.begin(), kept.end(), path) != kept.end();
        EXPECT_EQ(bool(pathExists(path)), expectKept) << path;
    }
    EXPECT_EQ(ms::test::readText(DROP_IN_FILE) == emptyDropIn(), GetParam().dropInEmptied);
    EXPECT_NE(logText().find(GetParam().logLine), std::string::npos) << logText();

    const auto cleanEvents = events("clean");
    ASSERT_EQ(cleanEvents.size(), 1u);
    EXPECT_NE(cleanEvents[0].find("<11>"), std::string::npos) << cleanEvents[0];
    EXPECT_NE(cleanEvents[0].find("text='The system has not been cleared'"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Api, ClearFailingStep,
    ::testing::Values(
        FailingStep{"ConsumerDirectory", CONSUMER_DIR, {CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/key.pem"}, true,
                    "ERROR Can`t remove /etc/pki/consumer/cert.pem: Read-only file system"},
        FailingStep{"EntitlementDirectory", ENTITLEMENT_DIR,
                    {ENTITLEMENT_DIR + "/AA01.pem", ENTITLEMENT_DIR + "/AA01-key.pem"}, true,
                    "ERROR Entitlement manager cleanup error"},
        FailingStep{"IntermediateDirectory", INTERMEDIATE_DIR, {INTERMEDIATE_DIR + "/intermediate-chain.pem"}, true,
                    "ERROR Intermediate certificates manager cleanup error generic:30"},
        FailingStep{"SourcesDirectory", "/etc/apt/sources.list.d", {SOURCES_FILE}, true,
                    "ERROR Repos manager cleanup error generic:30"},
        FailingStep{"DropInDirectory", "/etc/apt/apt.conf.d", {}, false, "ERROR Cannot open apt config file"},
        FailingStep{"RepositoryCertificateDirectory", REPO_DIR,
                    {REPO_DIR + "/repo.crt", REPO_DIR + "/repo.key", REPO_DIR + "/chain.pem"}, true,
                    "ERROR Could not remove file /etc/pki/repo/"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

class ClearIdentity : public Clear, public ::testing::WithParamInterface<IdentityCopyNames> {};

// The consumer store takes any file whose stem is "cert" or "key" as the
// identity (a file named "cert", a copy "cert.old"). A clear that reports
// the host cleared leaves no identity that the client status still loads,
// and a copy of the identity kept there does not make it fail.
TEST_P(ClearIdentity, ReportsClearedOnlyWhenNoIdentityIsLeft)
{
    placeRegisteredHost();
    std::filesystem::copy_file(CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/" + GetParam().cert);
    std::filesystem::copy_file(CONSUMER_DIR + "/key.pem", CONSUMER_DIR + "/" + GetParam().key);

    const ServiceStatus status = InterfaceCandidates::clear();
    const ClientStatus after = MorvekSubscription::clientStatus();

    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(after.code, ClientStatus::NotRegistered)
        << "clear: " << status.code << " \"" << status.message << "\"; uuid "
        << (after.details.count("uuid") ? after.details.at("uuid") : "");
}

INSTANTIATE_TEST_SUITE_P(Api, ClearIdentity,
                         ::testing::Values(IdentityCopyNames{"cert", "key"}, IdentityCopyNames{"cert.old", "key.old"},
                                           IdentityCopyNames{"cert.crt", "key.key"}),
                         [](const auto& info) { return std::to_string(info.index); });

} // namespace
