/*
 * Tests the library's exported entry points. Every call goes through one MorvekLicense singleton
 * and its single client, and logVerbose switches the logger's flag. lastCatch turns an escaping
 * exception of any kind into the caller's error record and logs it, passes normal results through,
 * and lets a cancelled thread unwind. Compile-time checks fix the registration's text types as
 * distinct and explicitly built.
 */
#include "api/last_catch.h"
#include "api/morvek_license.h"
#include "api/registration_args.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "morvek-subscription/interface_candidates.h"
#include "morvek-subscription/morvek_subscription.h"
#include "services/organization_prompt.h"
#include "support/forked.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

using MorvekSubscription::ClientStatus;
using MorvekSubscription::MorvekLicense;

namespace {

// The registration's texts cannot be passed in each other's place, nor be
// made from a bare string without naming them.
using MorvekSubscription::Organization;
using MorvekSubscription::Password;
using MorvekSubscription::ServerUrl;
using MorvekSubscription::UserName;
// Each text wrapper is its own type with no implicit conversion to another wrapper or from raw
// strings.
static_assert(!std::is_convertible_v<ServerUrl, Organization>);
static_assert(!std::is_convertible_v<Organization, ServerUrl>);
static_assert(!std::is_convertible_v<UserName, Password>);
static_assert(!std::is_convertible_v<std::string, Organization>);
static_assert(!std::is_convertible_v<const char*, ServerUrl>);
// Construction from std::string is allowed while conversion is not, so that constructor must be
// explicit.
static_assert(std::is_constructible_v<ServerUrl, std::string>);

TEST(ApiFacade, LaterCallsShareTheFirstCallsClient)
{
    // The calls read the host's consumer and product directories.
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    // The first call creates the singleton and its client; later calls must reuse both rather than
    // rebuild them.
    MorvekSubscription::clientStatus();
    MorvekLicense* facade = Singleton<MorvekLicense>::instance();
    const auto client = facade->client();
    ASSERT_NE(client, nullptr);

    MorvekSubscription::productStatus("1");
    MorvekSubscription::clientStatus();
    EXPECT_EQ(Singleton<MorvekLicense>::instance(), facade);
    // Pointer equality shows that productStatus and clientStatus did not replace the client.
    EXPECT_EQ(facade->client(), client);
}

TEST(ApiFacade, LogVerboseSwitchesTheLoggersFlag)
{
    InterfaceCandidates::logVerbose(true);
    EXPECT_TRUE(Logger::isVerbose());
    InterfaceCandidates::logVerbose(false);
    EXPECT_FALSE(Logger::isVerbose());
}

class ApiLastCatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ms::test::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        // Each test logs to a fresh temporary file. The path is static, so TearDown clears it to
        // keep it from reaching other tests.
        m_log = ms::test::makeTempDir("last-catch") + "/library.log";
        Logger::m_logFilePath = m_log;
    }

    void TearDown() override { Logger::m_logFilePath.clear(); }

    std::string m_log;
};

// Serves as lastCatch's error builder, which receives the composed message and returns the record
// handed back to the caller.
ClientStatus errorRecord(const std::string& message)
{
    ClientStatus status;
    status.code = ClientStatus::Error;
    status.message = message;
    return status;
}

TEST_F(ApiLastCatch, TurnsAnEscapedExceptionIntoTheErrorRecordAndLogsIt)
{
    const ClientStatus status = MorvekSubscription::lastCatch(
        "someOperation", []() -> ClientStatus { throw std::runtime_error("disk on fire"); },
        errorRecord);
    EXPECT_EQ(status.code, ClientStatus::Error);
    // The message has the form "Unexpected error in <operation>: <what()>".
    EXPECT_EQ(status.message, "Unexpected error in someOperation: disk on fire");

    const std::string log = ms::test::readText(m_log);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("Unexpected error in someOperation: disk on fire"), std::string::npos)
        << log;
}

TEST_F(ApiLastCatch, CatchesWhatIsNotAStandardException)
{
    // A thrown value that is not a std::exception still gives a message, with "unknown exception"
    // as its reason.
    const bool result = MorvekSubscription::lastCatch(
        "exportData", []() -> bool { throw 42; },
        [](const std::string& message) {
            EXPECT_EQ(message, "Unexpected error in exportData: unknown exception");
            return false;
        });
    EXPECT_FALSE(result);
    EXPECT_NE(ms::test::readText(m_log).find("unknown exception"), std::string::npos);
}

TEST_F(ApiLastCatch, PassesAResultThroughUntouched)
{
    bool errorBuilt = false;
    const ClientStatus status = MorvekSubscription::lastCatch(
        "clientStatus",
        [] {
            ClientStatus ok;
            ok.code = ClientStatus::NotRegistered;
            ok.message = "fine";
            return ok;
        },
        [&errorBuilt](const std::string& message) {
            errorBuilt = true;
            return errorRecord(message);
        });
    EXPECT_FALSE(errorBuilt);
    EXPECT_EQ(status.code, ClientStatus::NotRegistered);
    EXPECT_EQ(status.message, "fine");
    // No log file is created, so lastCatch writes to the log only when something escaped.
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

// A host that gives up on a call blocked in the library (the organization
// prompt waits for its answer as long as it takes) cancels the calling
// thread: the cancellation must unwind through the exported call, not end
// the whole process.
TEST_F(ApiLastCatch, LetsACancelledThreadUnwind)
{
    const struct {
        const char* name;
        bool prompt; // blocked reading the organization; otherwise in read(2)
    } cases[] = {{"organization prompt", true}, {"blocking read", false}};
    for (const auto& c : cases) {
        // Runs in a child process so that an abort from a swallowed cancellation ends only the
        // child.
        const int status = ms::test::runForked([&c] {
            int fds[2];
            if (pipe(fds) != 0)
                return 2;
            // The pipe's write end stays open in this process, so reads on stdin block instead of
            // seeing end of file.
            dup2(fds[0], STDIN_FILENO); // a writer that says nothing
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            bool returned = false;
            std::thread caller([&] {
                MorvekSubscription::lastCatch(
                    "registerClient",
                    [&] {
                        if (c.prompt) {
                            std::string owner;
                            I18n error;
                            OrganizationPrompt::ask("admin", {"org1", "org2"}, owner, error);
                        } else {
                            char byte = 0;
                            (void)!read(fds[0], &byte, 1);
                        }
                        return ClientStatus{};
                    },
                    errorRecord);
                returned = true;
            });
            // The pause lets the thread reach its blocking read. A cancel sent earlier would still
            // act at the thread's next cancellation point.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pthread_cancel(caller.native_handle());
            caller.join();
            // Exit codes are 0 when the cancellation unwound the thread, 2 when the pipe failed,
            // and 3 when lastCatch returned normally after the cancel.
            return returned ? 3 : 0; // 3: the call went on after its cancellation
        }, 20000);
        EXPECT_EQ(status, 0) << c.name << " (128 + 6 is SIGABRT)";
    }
}

} // namespace
