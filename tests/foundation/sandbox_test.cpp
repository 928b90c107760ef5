// The sandbox is what keeps every other test off the machine's own files,
// so its promises are checked here from inside a test process.
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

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
                            "/etc/apt/apt.conf.d", "/usr/share/morvek-subscription", "/usr/share/locale",
                            "/run"}) {
        SCOPED_TRACE(dir);
        ASSERT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir));
        const std::string probe = std::string(dir) + "/probe";
        ms::test::writeText(probe, "x");
        EXPECT_EQ(ms::test::readText(probe), "x");
    }
}

// The launcher process itself never entered the sandbox's mount namespace, so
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
    for (const char* dir : {"/etc", "/usr/share", "/etc/pki", "/etc/apt/apt.conf.d", "/dev", "/dev/shm", "/var",
                            "/var/log", "/var/tmp", "/tmp"}) {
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

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool onTmpfs(const std::string& path)
{
    struct statfs info {};
    return statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// The directories the environment names are the sandbox's own, on its own
// file system, and as open as the machine's would be.
TEST_F(Sandbox, EnvironmentNamesItsOwnDirectories)
{
    const std::string dir = environmentValue("MS_SANDBOX_DIR");
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(onTmpfs(dir));
    struct stat root {};
    ASSERT_EQ(stat(dir.c_str(), &root), 0);

    const std::string tmp = environmentValue("TMPDIR");
    EXPECT_EQ(tmp, dir + "/tmp");
    struct stat st {};
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_dev, root.st_dev);

    const std::string log = environmentValue("MS_SANDBOX_SYSLOG");
    EXPECT_EQ(log, dir + "/syslog");
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// An overlaid directory shows the machine's directory with its owner and
// mode (/tmp stays open to all, with the sticky bit) and its files.
TEST_F(Sandbox, OverlaidDirectoriesLookAsTheMachinesDo)
{
    const fs::path host = fs::path("/proc") / environmentValue("MS_SANDBOX_HOST_PID") / "root";
    std::error_code error;
    if (!fs::is_directory(host / "etc", error))
        GTEST_SKIP() << "the machine's root is not visible through " << host;
    for (const char* dir : {"/etc", "/usr/share", "/var", "/tmp"}) {
        SCOPED_TRACE(dir);
        struct stat outside {};
        struct stat inside {};
        ASSERT_EQ(stat((host / fs::path(dir).relative_path()).c_str(), &outside), 0);
        ASSERT_EQ(stat(dir, &inside), 0);
        EXPECT_EQ(inside.st_mode, outside.st_mode);
        EXPECT_EQ(inside.st_uid, outside.st_uid);
        EXPECT_EQ(inside.st_gid, outside.st_gid);
    }
    for (const char* file : {"/etc/passwd", "/var/lib/dpkg/status"})
        EXPECT_EQ(ms::test::readText(file), ms::test::readText((host / fs::path(file).relative_path()).string()))
            << file;
}

// The private /dev holds the machine's devices under their own numbers and
// modes, working, plus the links and directories programs expect there.
TEST_F(Sandbox, PrivateDevHasTheMachinesDevices)
{
    EXPECT_TRUE(onTmpfs("/dev"));
    const fs::path host = fs::path("/proc") / environmentValue("MS_SANDBOX_HOST_PID") / "root";
    std::error_code error;
    if (!fs::is_directory(host / "dev", error))
        GTEST_SKIP() << "the machine's /dev is not visible through " << host;
    for (const char* name : {"null", "zero", "random", "urandom", "tty", "full"}) {
        SCOPED_TRACE(name);
        struct stat outside {};
        if (stat((host / "dev" / name).c_str(), &outside) != 0 || !S_ISCHR(outside.st_mode))
            continue;
        struct stat inside {};
        ASSERT_EQ(stat((std::string("/dev/") + name).c_str(), &inside), 0);
        EXPECT_TRUE(S_ISCHR(inside.st_mode));
        EXPECT_EQ(inside.st_rdev, outside.st_rdev);
        EXPECT_EQ(inside.st_mode & 07777, outside.st_mode & 07777);
    }

    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    char byte = 'x';
    EXPECT_EQ(write(null, "x", 1), 1);
    EXPECT_EQ(read(null, &byte, 1), 0);
    close(null);
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_EQ(read(zero, &byte, 1), 1);
    EXPECT_EQ(byte, '\0');
    close(zero);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(write(full, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);

    const std::pair<const char*, const char*> links[] = {{"/dev/fd", "/proc/self/fd"},
                                                          {"/dev/stdin", "/proc/self/fd/0"},
                                                          {"/dev/stdout", "/proc/self/fd/1"},
                                                          {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto& [link, target] : links)
        EXPECT_EQ(fs::read_symlink(link, error), target) << link;
    EXPECT_TRUE(fs::is_directory("/dev/pts"));
    struct stat shm {};
    ASSERT_EQ(stat("/dev/shm", &shm), 0);
    EXPECT_TRUE(onTmpfs("/dev/shm"));
    EXPECT_EQ(shm.st_mode & 07777, 01777u);
}

// The machine's CA bundle is there, empty and with its mode, and what a test
// appends to it stays in the sandbox.
TEST_F(Sandbox, TrustStoreStartsEmpty)
{
    const char* const bundle = "/etc/ssl/certs/ca-certificates.crt";
    const fs::path host = fs::path("/proc") / environmentValue("MS_SANDBOX_HOST_PID") / "root";
    std::error_code error;
    if (!fs::is_directory(host / "etc", error))
        GTEST_SKIP() << "the machine's root is not visible through " << host;
    struct stat outside {};
    if (stat((host / fs::path(bundle).relative_path()).c_str(), &outside) != 0)
        GTEST_SKIP() << "the machine has no CA bundle";
    struct stat inside {};
    ASSERT_EQ(lstat(bundle, &inside), 0);
    EXPECT_TRUE(S_ISREG(inside.st_mode));
    EXPECT_EQ(inside.st_size, 0);
    EXPECT_EQ(inside.st_mode & 07777, outside.st_mode & 07777);
    std::ofstream(bundle, std::ios::app) << "appended\n";
    EXPECT_TRUE(ms::test::readText(bundle) == "appended\n") << "the bundle holds more than what was appended";
    EXPECT_EQ(outside.st_size, fs::file_size(host / fs::path(bundle).relative_path()));
}

// Every datagram sent to /dev/log, by any user, becomes one line of the
// captured log, whatever line end (or NUL) its sender put after it.
TEST_F(Sandbox, SystemLogTakesEveryDatagramAsOneLine)
{
    struct stat st {};
    ASSERT_EQ(stat("/dev/log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    const std::string tag = "probe-" + std::to_string(getpid());
    const std::vector<std::string> datagrams{tag + " first\n", tag + " second" + std::string(1, '\0'),
                                             tag + " third"};
    for (const auto& datagram : datagrams)
        EXPECT_EQ(sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                         sizeof address),
                  static_cast<ssize_t>(datagram.size()));
    close(sock);

    ASSERT_FALSE(ms::test::waitForSyslog(tag + " third").empty());
    std::vector<std::string> ours;
    for (const auto& line : ms::test::syslogLines())
        if (line.rfind(tag, 0) == 0)
            ours.push_back(line);
    EXPECT_EQ(ours, (std::vector<std::string>{tag + " first", tag + " second", tag + " third"}));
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
