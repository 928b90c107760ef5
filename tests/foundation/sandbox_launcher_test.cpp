// The sandbox launcher as CTest starts it: from outside any sandbox, so
// that what it passes back (the test's status, the skip status) is seen by
// a process whose own status does not pass through the launcher under test.
// Each case lays a fresh sandbox for a small command and looks at the
// outcome; the commands touch nothing but the sandbox's own files.
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SandboxLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "making a sandbox needs root";
        m_tmp = tempDir("launcher");
    }

    // Out here nothing else removes them.
    void TearDown() override
    {
        std::error_code error;
        for (const auto& dir : m_dirs)
            fs::remove_all(dir, error);
    }

    std::string tempDir(const std::string& prefix)
    {
        m_dirs.push_back(ms::test::makeTempDir(prefix));
        return m_dirs.back();
    }

    // Runs the launcher with its temporary directory in m_tmp.
    ms::test::ProcessResult launch(std::vector<std::string> args, std::vector<std::string> environment,
                                   int timeoutSeconds = 60)
    {
        args.insert(args.begin(), MS_TEST_LAUNCHER);
        environment.push_back("TMPDIR=" + m_tmp);
        return ms::test::runProcess(args, environment, "", timeoutSeconds);
    }

    // The launcher where an ordinary user can run it too: the build tree
    // may be closed to others.
    std::string launcherCopy()
    {
        const std::string dir = tempDir("launcher-copy");
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                 | fs::perms::others_read | fs::perms::others_exec);
        const std::string copy = dir + "/sandbox";
        fs::copy_file(MS_TEST_LAUNCHER, copy);
        return copy;
    }

    std::string m_tmp; // the launcher's TMPDIR
    std::vector<std::string> m_dirs;
};

// The names in dir, one a line.
std::string entries(const std::string& dir)
{
    std::string names;
    for (const auto& entry : fs::directory_iterator(dir))
        names += entry.path().filename().string() + "\n";
    return names;
}

// Clock ticks since boot, the unit of a process's start time in
// /proc/PID/stat.
unsigned long long ticksSinceBoot()
{
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return static_cast<unsigned long long>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The whole of a file of another process below /proc, or nothing. Read
// with read(2), not a stream: the process may end between the open and the
// read, which then fails with ESRCH, and a file stream throws on that.
std::optional<std::string> readProcessFile(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR)
            break;
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    if (got < 0)
        return std::nullopt;
    return text;
}

// When the process started, in clock ticks since boot (the 22nd field of
// its stat, counted after the command name, which may hold spaces).
std::optional<unsigned long long> startTicks(const fs::path& process)
{
    const auto text = readProcessFile(process / "stat");
    if (!text)
        return std::nullopt;
    const std::string& stat = *text;
    const auto end = stat.rfind(')');
    if (end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int number = 3; number < 22 && (fields >> field); ++number) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks))
        return std::nullopt;
    return ticks;
}

// The mount namespaces of the processes that started no later than
// startedBy. The kernel gives a new namespace the lowest free number, so a
// sandbox that a case running beside this one makes after the one looked
// for has ended may carry its number: its processes all started later.
std::vector<std::string> liveMountNamespaces(unsigned long long startedBy)
{
    std::vector<std::string> namespaces;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto started = startTicks(entry.path());
        if (!started || *started > startedBy)
            continue;
        const fs::path ns = fs::read_symlink(entry.path() / "ns" / "mnt", error);
        if (!error)
            namespaces.push_back(ns.string());
    }
    return namespaces;
}

// Whether what the launcher's processes do after it is gone comes about
// within a few seconds.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Whether no process of the namespace ns, each started no later than
// startedBy, is left.
bool namespaceEnds(const std::string& ns, unsigned long long startedBy)
{
    return eventually([&] {
        const auto live = liveMountNamespaces(startedBy);
        return std::find(live.begin(), live.end(), ns) == live.end();
    });
}

struct LaunchCase {
    const char* name;
    std::vector<std::string> environment; // "{fixtures}" stands for the fixtures' directory
    std::vector<std::string> command;
    int status;
    std::string output; // standard output and error together
};

std::string expand(std::string text, const std::string& fixtures)
{
    const std::string marker = "{fixtures}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), fixtures);
    return text;
}

// What the launcher passes back, and that it leaves nothing of its root.
TEST_F(SandboxLauncher, PassesOnTheStatusAndLeavesNothingBehind)
{
    const std::string fixtures = tempDir("fixtures");
    ms::test::writeText(fixtures + "/os-release", "ID=probe-os\n");
    ms::test::writeText(fixtures + "/common.yaml", "server:\n  hostname: probe.test\n");
    char hostName[256] = {};
    ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);

    const std::vector<LaunchCase> cases{
        {"the test's exit status", {}, {"sh", "-c", "exit 3"}, 3, ""},
        {"a test killed by a signal", {}, {"sh", "-c", "kill -9 $$"}, 128 + 9, ""},
        {"a test that cannot start", {}, {"/nonexistent/program"}, 127,
         "sandbox: cannot run /nonexistent/program: No such file or directory\n"},
        {"a fresh sandbox of its own",
         {},
         {"sh", "-c", "echo \"$MS_SANDBOX $(hostname)\"; ls -A /etc/morvek-subscription"},
         0,
         "1 ms-sandbox.test\n"},
        {"a line logged as the test starts",
         {},
         {"sh", "-c",
          "logger -u /dev/log early-probe-line || exit 1; for i in $(seq 200); do "
          "grep -q early-probe-line \"$MS_SANDBOX_SYSLOG\" && break; sleep 0.01; done; "
          "grep -c early-probe-line \"$MS_SANDBOX_SYSLOG\""},
         0,
         "1\n"},
        {"the fixtures named",
         {"MS_SANDBOX_OS_RELEASE={fixtures}/os-release", "MS_SANDBOX_CONFIG={fixtures}/common.yaml"},
         {"cat", "/etc/os-release", "/etc/morvek-subscription/common.yaml"},
         0,
         "ID=probe-os\nserver:\n  hostname: probe.test\n"},
        // The outer test's temporary files stay reachable from a sandbox
        // started inside its own.
        {"a sandbox started inside another",
         {},
         {"sh", "-c", "echo outer > \"$TMPDIR/file\" && \"$0\" cat \"$TMPDIR/file\"", MS_TEST_LAUNCHER},
         0,
         "outer\n"},
        {"a missing os-release fixture",
         {"MS_SANDBOX_OS_RELEASE={fixtures}/missing"},
         {"true"},
         1,
         "sandbox: cannot place os-release fixture\n"},
        {"a missing config fixture",
         {"MS_SANDBOX_CONFIG={fixtures}/missing"},
         {"true"},
         1,
         "sandbox: cannot place config fixture\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment;
        for (const auto& entry : c.environment)
            environment.push_back(expand(entry, fixtures));
        const auto result = launch(c.command, environment);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(entries(m_tmp), "");
    }
    char hostNameAfter[256] = {};
    ASSERT_EQ(gethostname(hostNameAfter, sizeof hostNameAfter - 1), 0);
    EXPECT_STREQ(hostNameAfter, hostName);
}

// Where the machine forbids making device nodes (as containers do), its own
// nodes are bound into the private /dev instead, and work there.
TEST_F(SandboxLauncher, BindsTheMachinesDevicesWhereNodesCannotBeMade)
{
    const auto result = ms::test::runProcess(
        {"setpriv", "--inh-caps=-mknod", "--bounding-set=-mknod", "--", MS_TEST_LAUNCHER, "sh", "-c",
         "stat -c '%n %t:%T' /dev/null /dev/zero && echo x > /dev/null && head -c1 /dev/zero | od -An -tx1"
         " && grep -c ' /dev/null ' /proc/self/mountinfo"},
        {"TMPDIR=" + m_tmp});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "/dev/null 1:3\n/dev/zero 1:5\n 00\n1\n");
    EXPECT_EQ(entries(m_tmp), "");
}

// A machine node that cannot be bound (here /dev/null, a link into another
// mount namespace, as bind mounts never cross namespaces) ends the sandbox
// with a message instead of leaving a plain file in the device's place.
TEST_F(SandboxLauncher, ANodeThatCannotBeBoundEndsTheSandbox)
{
    const std::string machineNull = "/proc/" + std::to_string(getpid()) + "/root/dev/null";
    const auto result = ms::test::runProcess(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs probe-dev /dev && ln -s \"$1\" /dev/null && exec setpriv --inh-caps=-mknod "
         "--bounding-set=-mknod -- \"$2\" sh -c 'stat -c %F /dev/null'",
         "sh", machineNull, MS_TEST_LAUNCHER},
        {"TMPDIR=" + m_tmp});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "sandbox: cannot bind /dev/null: Invalid argument\n");
    EXPECT_EQ(entries(m_tmp), "");
}

// What a test writes below /var and /tmp stays in its sandbox, as below /etc
// and /usr/share; the machine's files there stay visible to the test, and
// /var/run still leads where the machine's leads.
TEST_F(SandboxLauncher, WritesBelowVarAndTmpStayInTheSandbox)
{
    const std::string name = "ms-sandbox-probe-" + std::to_string(getpid());
    const std::vector<std::string> written{"/var/" + name, "/var/log/" + name, "/var/tmp/" + name,
                                           "/var/lib/" + name, "/tmp/" + name};
    const std::string visible = tempDir("visible");
    ms::test::writeText(visible + "/machine-file", "machine\n");
    std::string script = "set -e; cat \"$1\"; readlink /var/run; ";
    for (const auto& path : written)
        script += "mkdir " + path + "; echo x > " + path + "/file; ";
    script += "cat";
    for (const auto& path : written)
        script += " " + path + "/file";

    const auto result = launch({"sh", "-c", script, "sh", visible + "/machine-file"}, {});
    std::error_code error;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "machine\n" + fs::read_symlink("/var/run", error).string() + "\nx\nx\nx\nx\nx\n");
    for (const auto& path : written) {
        EXPECT_FALSE(fs::exists(path, error)) << path << " reached the machine";
        fs::remove_all(path, error);
    }
    EXPECT_EQ(entries(m_tmp), "");
}

// Where no sandbox can be made the launcher says so and exits with the skip
// status, except that a test program still lists its names, outside.
TEST_F(SandboxLauncher, SkipsWhereNoSandboxCanBeMade)
{
    const std::string copy = launcherCopy();
    const std::vector<std::string> nobody{"setpriv", "--reuid=" + std::to_string(ms::test::nobodyUid()),
                                          "--regid=" + std::to_string(ms::test::nobodyGid()), "--clear-groups",
                                          "--"};
    // root, but without the capability that makes namespaces, as in a
    // container
    const std::vector<std::string> noSysAdmin{"setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin",
                                              "--"};
    const std::string skipped = "sandbox: this machine cannot create mount namespaces; skipping\n";
    const std::vector<std::string> runs{"sh", "-c", "echo ran"};
    const std::vector<std::string> lists{"sh", "-c", "echo \"listed ${MS_SANDBOX:-outside}\"",
                                         "--gtest_list_tests"};
    const struct {
        const char* name;
        const std::vector<std::string>& as;
        const std::vector<std::string>& command;
        int status;
        std::string output;
    } cases[] = {
        {"not root", nobody, runs, 77, skipped},
        {"not root, listing", nobody, lists, 0, "listed outside\n"},
        {"no namespaces", noSysAdmin, runs, 77, skipped},
        {"no namespaces, listing", noSysAdmin, lists, 0, "listed outside\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.as;
        args.push_back(copy);
        args.insert(args.end(), c.command.begin(), c.command.end());
        const auto result = ms::test::runProcess(args, {"TMPDIR=" + m_tmp, "MS_SANDBOX="});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(entries(m_tmp), "");
    }
}

// Nothing of a sandbox outlives its test, the system log's reader included,
// nor the launcher when a runner kills it at a timeout (CTest sends
// SIGKILL), nor its directory in $TMPDIR. An ending signal the launcher
// gets is passed on to the test, whose status it then gives.
TEST_F(SandboxLauncher, NothingOutlivesTheTestOrTheLauncher)
{
    // The launcher in the background, signalled once its test has started.
    // The test's output goes through a FIFO opened out here: through the
    // sandbox's overlay of the machine's directories a FIFO is one of the
    // sandbox's own.
    const std::string started = tempDir("started") + "/started";
    ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
    const std::string signalled = "\"$0\" sh -c 'readlink /proc/self/ns/mnt; exec sleep 60' > \"$1\" & "
                                  "read ns < \"$1\"; echo \"$ns\"; kill -$2 $!; wait $!; echo status $?";
    const struct {
        const char* name;
        std::vector<std::string> command;
        int timeoutSeconds;
        int status;
        std::string last; // the last line of the output
    } cases[] = {
        {"the test ends", {MS_TEST_LAUNCHER, "sh", "-c", "readlink /proc/self/ns/mnt"}, 60, 0, ""},
        {"the launcher is killed", {MS_TEST_LAUNCHER, "sh", "-c", "readlink /proc/self/ns/mnt; exec sleep 60"}, 1,
         -1, ""},
        {"the launcher is told to end", {"sh", "-c", signalled, MS_TEST_LAUNCHER, started, "TERM"}, 60, 0,
         "status 143"},
        {"the launcher's terminal hangs up", {"sh", "-c", signalled, MS_TEST_LAUNCHER, started, "HUP"}, 60, 0,
         "status 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = ms::test::runProcess(c.command, {"TMPDIR=" + m_tmp}, "", c.timeoutSeconds);
        const auto returned = ticksSinceBoot();
        EXPECT_EQ(result.status, c.status);
        const std::string ns = result.output.substr(0, result.output.find('\n'));
        ASSERT_EQ(ns.rfind("mnt:[", 0), 0u) << result.output;
        EXPECT_NE(ns, fs::read_symlink("/proc/self/ns/mnt").string());
        EXPECT_TRUE(namespaceEnds(ns, returned));
        if (!c.last.empty()) {
            EXPECT_EQ(result.output.substr(result.output.rfind('\n', result.output.size() - 2) + 1), c.last + "\n");
        }
        // A launcher that was killed leaves the removal to its sandbox.
        EXPECT_TRUE(eventually([&] { return entries(m_tmp).empty(); })) << entries(m_tmp);
    }
}

} // namespace
