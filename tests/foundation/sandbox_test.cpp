// The sandbox is what keeps every other test off the machine's own files,
// so its promises are checked here from inside a test process.
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ms::test::inSandbox())
            GTEST_SKIP() << "runs only inside the sandbox launcher";
    }
};

TEST_F(Sandbox, LibraryPathsStartEmptyAndWritable)
{
    for (const char* dir : {"/etc/morvek-subscription", "/etc/pki", "/etc/apt/sources.list.d",
                            "/etc/apt/apt.conf.d", "/usr/share/morvek-subscription", "/usr/share/locale"}) {
        SCOPED_TRACE(dir);
        ASSERT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir));
        const std::string probe = std::string(dir) + "/probe";
        ms::test::writeText(probe, "x");
        EXPECT_EQ(ms::test::readText(probe), "x");
    }
}

// The launcher's outer half never entered the sandbox's mount namespace, so
// its view of the file system is the machine's own.
TEST_F(Sandbox, WritesDoNotReachTheMachine)
{
    const char* hostPid = std::getenv("MS_SANDBOX_HOST_PID");
    ASSERT_NE(hostPid, nullptr);
    const fs::path host = fs::path("/proc") / hostPid / "root";
    std::error_code error;
    if (!fs::is_directory(host / "etc", error))
        GTEST_SKIP() << "the machine's root is not visible through " << host;
    const std::string name = "ms-sandbox-probe-" + std::to_string(getpid());
    for (const char* dir : {"/etc", "/usr/share", "/etc/pki", "/etc/apt/apt.conf.d"}) {
        SCOPED_TRACE(dir);
        const fs::path inside = fs::path(dir) / name;
        ms::test::writeText(inside, "x");
        ASSERT_TRUE(fs::exists(inside));
        const fs::path outside = host / fs::path(dir).relative_path() / name;
        EXPECT_FALSE(fs::exists(outside, error));
        fs::remove(outside, error);
    }
}

TEST_F(Sandbox, FixturesHostNameAndSystemLog)
{
    EXPECT_NE(ms::test::readText("/etc/os-release").find("VERSION_CODENAME=bookworm"), std::string::npos);
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_STREQ(name, "ms-sandbox.test");
    struct stat st {};
    ASSERT_EQ(stat("/dev/log", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom"}) {
        ASSERT_EQ(stat(device, &st), 0) << device;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
    }
}

// inputLeftAfter() re-runs the test up to the matching call in a new session
// with the line on standard input; each call of a test is answered by its
// own re-run, whatever the calls before it did with their input.
TEST(TestHarness, InputLeftAfterReportsWhatEachCallRead)
{
    const std::string line = "typed by the user\n";
    EXPECT_EQ(ms::test::inputLeftAfter(line,
                                       [] {
                                           std::string read;
                                           return static_cast<bool>(std::getline(std::cin, read))
                                                  && read == "typed by the user";
                                       }),
              "");
    EXPECT_EQ(ms::test::inputLeftAfter(line, [] { return getsid(0) == getpid(); }), line);
    // What the stream buffered beyond the line it gave is still left.
    EXPECT_EQ(ms::test::inputLeftAfter(line + "and more\n",
                                       [] {
                                           std::string read;
                                           return static_cast<bool>(std::getline(std::cin, read));
                                       }),
              "and more\n");
    EXPECT_EQ(ms::test::inputLeftAfter(line, [] { return false; }), "child failed");
}

// Helpers started by the tests can neither hang a test nor outlive it.
TEST(TestHarness, ProcessesAreBoundedInTime)
{
    using Clock = std::chrono::steady_clock;
    const auto result = ms::test::runProcess({"sh", "-c", "cat; echo err >&2; exit 3"}, {"MS_X=1"}, "in:");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "in:err\n");
    EXPECT_EQ(ms::test::runProcess({"sh", "-c", "echo $MS_X"}, {"MS_X=2"}).output, "2\n");

    auto start = Clock::now();
    EXPECT_EQ(ms::test::runProcess({"sleep", "30"}, {}, "", 1).status, -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    ms::test::ChildProcess child;
    ASSERT_TRUE(child.start({"sh", "-c", "read line; echo \"got $line\"; read rest"}, ""));
    std::string line;
    start = Clock::now();
    EXPECT_FALSE(child.readLine(line, 200)); // says nothing until it is told
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(child.writeAll("hi\n"));
    ASSERT_TRUE(child.readLine(line, 10000));
    EXPECT_EQ(line, "got hi");
    child.stop(); // end of input ends it
    EXPECT_FALSE(child.running());
}

} // namespace
