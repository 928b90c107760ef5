// The test sandbox: runs one test process in its own mount and UTS
// namespaces, with overlays over /etc, /usr/share, /var and /tmp (the
// machine's files stay visible there, and nothing the test writes reaches
// the machine), fresh empty directories over every path the library owns, an
// os-release fixture, a private /dev, a temporary directory of its own
// ($TMPDIR), and a datagram socket at /dev/log whose lines the test can read
// back from $MS_SANDBOX_SYSLOG. In a sanitizer build it also hides the
// machine's separate debug files (/usr/lib/debug).
//
//   sandbox PROGRAM [ARGUMENT...]
//   sandbox --unsandboxed PROGRAM [ARGUMENT...]
//
// CTest starts every sandboxed case through this program, so it does its
// whole job with system calls: a shell and a score of helper programs per
// case cost more than many of the cases themselves on a small machine.
// --unsandboxed only sets this build's test environment (the sanitizer
// options) and runs the program as it is.
//
// Environment understood:
//   MS_SANDBOX_CONFIG      file copied to /etc/morvek-subscription/common.yaml
//   MS_SANDBOX_OS_RELEASE  file used as /etc/os-release (default, also when
//                          empty: a Debian 12 fixture)
//   MS_TEST_LOCALE_DIR     passed on; unset or empty, it names this build's
//                          compiled locales
//   ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS  passed on; unset, in a
//                          sanitizer build, they get the suite's options
//
// Set for the test: MS_SANDBOX=1, MS_SANDBOX_SYSLOG, MS_SANDBOX_DIR, TMPDIR, and
// MS_SANDBOX_HOST_PID, a process outside the namespaces (this launcher),
// through whose /proc entry a test can look at the machine's own files.
//
// Exits with the test's status (128 + the signal that killed it), 77 (CTest's
// skip code) when the machine cannot make namespaces or the user is not root,
// and 1 with a "sandbox: ..." message when the sandbox cannot be laid out.
// SIGTERM, SIGINT and SIGHUP are passed on to the test. Whatever way a run
// ends, the launcher killed included, no directory of it is left in $TMPDIR.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int SKIP_STATUS = 77;
const char NO_NAMESPACES = 'N';
const char* const HOST_NAME = "ms-sandbox.test";
const char* const SYSTEM_LOG = "/dev/log";
// The CA bundle OpenSSL (and so the HTTP library) reads by default.
const char* const TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt";

// The paths the library owns: each starts empty in every sandbox.
const char* const FRESH_DIRS[] = {"/etc/morvek-subscription", "/etc/pki", "/etc/apt/sources.list.d",
                                  "/etc/apt/apt.conf.d", "/usr/share/morvek-subscription",
                                  "/usr/share/locale", "/run"};
const char* const DEVICES[] = {"null", "zero", "random", "urandom", "tty", "full"};

// Signals that end a run: the launcher passes them on to the sandbox, the
// sandbox to the test.
const int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// What the sandbox's process (the launcher's forked child) needs to end
// whatever way its run ends. Its root is an empty directory of the machine
// that the launcher removes once the sandbox has ended; when the launcher
// is gone (killed by a runner's timeout) the sandbox removes it itself, from
// the launcher's mount namespace, as in its own the root is a mount point.
struct SandboxProcess {
    std::string root;
    pid_t launcher = 0;
    int launcherNamespace = -1;
    bool entered = false; // in namespaces of its own
    pid_t test = 0;
};

SandboxProcess g_sandbox;

void waitGone(pid_t child)
{
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Ends the sandbox's process. A test must not run on unsupervised once its
// launcher was killed, nor leave its root behind.
[[noreturn]] void endSandbox(int status)
{
    if (getppid() != g_sandbox.launcher) {
        if (g_sandbox.test > 0) {
            kill(g_sandbox.test, SIGKILL);
            waitGone(g_sandbox.test);
        }
        if (!g_sandbox.entered || setns(g_sandbox.launcherNamespace, CLONE_NEWNS) == 0)
            rmdir(g_sandbox.root.c_str());
    }
    // Nothing of the launcher's own may run again in its forked child.
    _exit(status);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "sandbox: %s\n", what.c_str());
    endSandbox(1);
}

std::string errorText()
{
    return std::strerror(errno);
}

// Values already in the environment win, so one run can be tuned from
// outside; replaceEmpty also replaces a value set to nothing.
void setDefault(const char* name, const char* value, bool replaceEmpty)
{
    const char* current = std::getenv(name);
    if (!current || (replaceEmpty && !*current))
        setenv(name, value, 1);
}

void setSanitizerDefaults()
{
#ifdef MS_SANDBOX_ASAN_OPTIONS
    setDefault("ASAN_OPTIONS", MS_SANDBOX_ASAN_OPTIONS, false);
    setDefault("UBSAN_OPTIONS", MS_SANDBOX_UBSAN_OPTIONS, false);
    setDefault("LSAN_OPTIONS", MS_SANDBOX_LSAN_OPTIONS, false);
#endif
}

// The exit status of a program that cannot be started, as a shell gives it.
int cannotRun(const char* program, int error)
{
    std::fprintf(stderr, "sandbox: cannot run %s: %s\n", program, std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

// Runs the program in place of this process; only returns (its exit
// status) when it cannot be started.
int execProgram(char** program)
{
    execvp(program[0], program);
    return cannotRun(program[0], errno);
}

// ---- Inside the namespaces (the forked child) ----

void mountOrFail(const char* source, const std::string& target, const char* type, unsigned long flags,
                 const std::string& options, const std::string& what)
{
    if (mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
        fail(what + ": " + errorText());
}

// mkdir -p with the caller's umask, as the test would see it made.
bool makeDirs(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Copies with the source's permission bits less the umask, as cp does: the
// fixtures say themselves who may read them.
bool copyFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0)
        return false;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    bool ok = out >= 0;
    char buffer[8192];
    ssize_t got;
    while (ok && (got = read(in, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            ok = errno == EINTR;
            continue;
        }
        ok = write(out, buffer, static_cast<size_t>(got)) == got;
    }
    close(in);
    return (out >= 0 && close(out) == 0) && ok;
}

// An empty file for a bind mount to land on.
bool touch(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    return fd >= 0 && close(fd) == 0;
}

// Directories whose machine content a test sees while what it writes there
// stays in the sandbox (the overlay's upper and work directories lie in the
// sandbox's root, named after the second field). /tmp comes last: the
// sandbox's root usually lies below it.
const char* const OVERLAID[][2] = {{"/etc", "etc"}, {"/usr/share", "share"}, {"/var", "var"}, {"/tmp", "tmp"}};

// A directory that must stay reachable at its path once an overlay covers
// the mounts below it: an overlay shows only its lower directory's own
// file system, so a mount below /tmp or /var (the sandbox's root, or in a
// sandbox started from inside another the outer sandbox's root with the
// outer test's files) would turn into the empty directory beneath it.
struct Kept {
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

Kept keep(const std::string& path)
{
    Kept kept;
    kept.path = path;
    kept.fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (kept.fd >= 0 && fstat(kept.fd, &st) == 0) {
        kept.device = st.st_dev;
        kept.inode = st.st_ino;
    }
    return kept;
}

// Binds what a covered path held (with the mounts below it) back over it.
// The outer root comes first, so a root inside it shows again with it.
void uncover(const std::vector<Kept>& kept)
{
    for (const auto& dir : kept) {
        struct stat st {};
        if (dir.fd < 0 || (stat(dir.path.c_str(), &st) == 0 && st.st_dev == dir.device && st.st_ino == dir.inode))
            continue;
        mountOrFail(("/proc/self/fd/" + std::to_string(dir.fd)).c_str(), dir.path, nullptr, MS_BIND | MS_REC, "",
                    "cannot keep " + dir.path + " reachable");
    }
}

void overlay(const char* dir, const char* name, const std::string& upper, const std::string& work)
{
    mountOrFail((std::string("ms-") + name).c_str(), dir, "overlay", 0,
                "lowerdir=" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work,
                std::string("cannot overlay ") + dir);
}

// In a sanitizer build, the machine's separate debug files (libc6-dbg and
// the like, below /usr/lib/debug) are out of the sandbox's sight. The
// sanitizers symbolize in every process that leaves a leak, even one the
// suppressions then forgive (each HTTP request leaves cpprest's), and their
// symbolizer reads the debug information of every loaded library the first
// time: libc's compressed separate file alone costs some 0.15 s of a case.
// Frames of this library and of the tests keep their files and lines (the
// programs' own line tables); a frame inside libc is named by its symbol.
// Where the directory cannot be covered, the cases only run slower.
void hideSeparateDebugFiles()
{
#ifdef MS_SANDBOX_ASAN_OPTIONS
    struct stat st {};
    if (lstat("/usr/lib/debug", &st) == 0 && S_ISDIR(st.st_mode))
        mount("ms-no-debug", "/usr/lib/debug", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
#endif
}

void layFileSystem(const std::string& root, const std::string& outerRoot)
{
    mountOrFail("ms-sandbox", root, "tmpfs", 0, "mode=0755", "cannot mount tmpfs");
    if (mkdir((root + "/tmp").c_str(), 0777) != 0 || chmod((root + "/tmp").c_str(), 01777) != 0)
        fail("cannot make " + root + "/tmp: " + errorText());
    std::vector<Kept> kept;
    if (!outerRoot.empty())
        kept.push_back(keep(outerRoot));
    kept.push_back(keep(root));
    if (kept.back().fd < 0)
        fail("cannot open " + root + ": " + errorText());

    for (const auto& [dir, name] : OVERLAID) {
        const std::string upper = root + "/" + name + "-up";
        const std::string work = root + "/" + name + "-work";
        // The overlay's root takes its owner and mode from the upper
        // directory: /tmp must stay open to all.
        struct stat lower {};
        if (stat(dir, &lower) != 0 || mkdir(upper.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0
            || chown(upper.c_str(), lower.st_uid, lower.st_gid) != 0
            || chmod(upper.c_str(), lower.st_mode & 07777) != 0)
            fail("cannot make " + upper + ": " + errorText());
        overlay(dir, name, upper, work);
        uncover(kept);
    }
    for (const auto& dir : kept)
        if (dir.fd >= 0)
            close(dir.fd);
    for (const char* dir : FRESH_DIRS) {
        if (!makeDirs(dir))
            fail(std::string("cannot mount over ") + dir + ": " + errorText());
        mountOrFail("ms-fresh", dir, "tmpfs", 0, "mode=0755", std::string("cannot mount over ") + dir);
    }
    hideSeparateDebugFiles();
}

void placeFixtures()
{
    // The machine's os-release is usually a link into /usr/lib: replace the
    // link itself, never the file it names.
    unlink("/etc/os-release");
    const char* osRelease = std::getenv("MS_SANDBOX_OS_RELEASE");
    if (!copyFile(osRelease && *osRelease ? osRelease : MS_SANDBOX_OS_RELEASE_FIXTURE, "/etc/os-release"))
        fail("cannot place os-release fixture");
    const char* config = std::getenv("MS_SANDBOX_CONFIG");
    if (config && *config && !copyFile(config, "/etc/morvek-subscription/common.yaml"))
        fail("cannot place config fixture");
    // The machine's CA bundle starts empty: the tests only ever reach
    // servers on 127.0.0.1 signed by the test PKI, and the HTTP library
    // reads the whole bundle at every connection it opens, which under the
    // sanitizers costs more than the request itself. A test that wants a CA
    // trusted system-wide appends it to the (empty) bundle.
    struct stat bundle {};
    if (stat(TRUST_STORE, &bundle) == 0
        && (unlink(TRUST_STORE) != 0 || !touch(TRUST_STORE) || chmod(TRUST_STORE, bundle.st_mode & 07777) != 0))
        fail(std::string("cannot empty ") + TRUST_STORE + ": " + errorText());
    if (sethostname(HOST_NAME, std::strlen(HOST_NAME)) != 0)
        fail("cannot set the host name: " + errorText());
}

struct Device {
    std::string path;
    dev_t number;
    mode_t mode;
};

std::vector<Device> machineDevices()
{
    std::vector<Device> devices;
    for (const char* name : DEVICES) {
        const std::string path = std::string("/dev/") + name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            devices.push_back({path, st.st_rdev, st.st_mode & 07777});
    }
    return devices;
}

// Making the nodes afresh is cheaper than a mount each, but some machines
// (containers) forbid making device nodes or opening them.
bool canMakeNodes(const std::string& root)
{
    const std::string probe = root + "/null-probe";
    bool usable = mknod(probe.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (usable) {
        const int fd = open(probe.c_str(), O_WRONLY | O_CLOEXEC);
        usable = fd >= 0 && write(fd, "probe\n", 6) == 6;
        if (fd >= 0)
            close(fd);
    }
    unlink(probe.c_str());
    return usable;
}

void makeNodes(const std::vector<Device>& devices)
{
    mountOrFail("ms-dev", "/dev", "tmpfs", 0, "mode=0755", "cannot mount /dev");
    for (const auto& device : devices)
        if (mknod(device.path.c_str(), S_IFCHR | device.mode, device.number) != 0)
            fail("cannot make " + device.path + ": " + errorText());
}

// The machine's nodes are first bound below the root, where they stay
// reachable once the fresh /dev covers them.
void bindNodes(const std::vector<Device>& devices, const std::string& root)
{
    const std::string held = root + "/hostdev";
    if (mkdir(held.c_str(), 0777) != 0)
        fail("cannot make " + held + ": " + errorText());
    // A node that cannot be bound here would leave the empty file below it
    // to be bound in its place.
    for (const auto& device : devices) {
        const std::string copy = held + device.path.substr(4);
        if (!touch(copy))
            fail("cannot bind " + device.path + ": " + errorText());
        mountOrFail(device.path.c_str(), copy, nullptr, MS_BIND, "", "cannot bind " + device.path);
    }
    mountOrFail("ms-dev", "/dev", "tmpfs", 0, "mode=0755", "cannot mount /dev");
    for (const auto& device : devices) {
        if (!touch(device.path))
            fail("cannot bind " + device.path + ": " + errorText());
        mountOrFail((held + device.path.substr(4)).c_str(), device.path, nullptr, MS_BIND, "",
                    "cannot bind " + device.path);
    }
}

void layDevices(const std::string& root)
{
    const std::vector<Device> devices = machineDevices();
    // The nodes keep the machine's modes exactly.
    const mode_t umaskWas = umask(0);
    if (canMakeNodes(root))
        makeNodes(devices);
    else
        bindNodes(devices, root);
    umask(umaskWas);

    if (mkdir("/dev/pts", 0777) != 0 || mkdir("/dev/shm", 0777) != 0)
        fail("cannot make /dev/pts and /dev/shm: " + errorText());
    mountOrFail("ms-shm", "/dev/shm", "tmpfs", 0, "mode=1777", "cannot mount /dev/shm");
    const char* const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                    {"/proc/self/fd/0", "/dev/stdin"},
                                    {"/proc/self/fd/1", "/dev/stdout"},
                                    {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& link : links)
        if (symlink(link[0], link[1]) != 0)
            fail(std::string("cannot link ") + link[1] + ": " + errorText());
}

// Ends the process as soon as its parent does; false when the parent
// (expected) is already gone.
bool endWithParent(pid_t expected)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == expected;
}

// A test killed by a signal ends with 128 + the signal, as in a shell.
int exitStatus(int status)
{
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int waitFor(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    return exitStatus(status);
}

struct SystemLog {
    int sock = -1; // bound at /dev/log
    int file = -1; // $MS_SANDBOX_SYSLOG
};

// The socket is bound before the test starts, so the test's very first line
// is queued rather than refused.
SystemLog openSystemLog(const std::string& path)
{
    SystemLog log;
    log.file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log.file < 0 || fchmod(log.file, 0644) != 0)
        fail("cannot create " + path + ": " + errorText());
    log.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SYSTEM_LOG);
    // Every user of the machine may write to its system log (a socket is
    // bound with the modes 0777 leaves after the umask).
    const mode_t umaskWas = umask(0111);
    if (log.sock < 0 || bind(log.sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail(std::string("cannot bind ") + SYSTEM_LOG + ": " + errorText());
    umask(umaskWas);
    return log;
}

// Every datagram becomes one line of the log, whatever line end (or NUL)
// the sender put after it.
bool captureLine(const SystemLog& log)
{
    static char buffer[65536 + 1];
    ssize_t got = recv(log.sock, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    while (got > 0 && (buffer[got - 1] == '\0' || buffer[got - 1] == '\n'))
        --got;
    buffer[got++] = '\n';
    return write(log.file, buffer, static_cast<size_t>(got)) == got;
}

// Writes out the test's log lines until the test ends, and gives its status.
// The test's end comes as a readable descriptor (watch, a signalfd of
// SIGCHLD and the ending signals), so it is never missed while a line is
// written. An ending signal is passed on to the test; the launcher's own
// end (the sandbox's parent-death signal) ends the test and the sandbox.
int captureUntilTheEnd(const SystemLog& log, int watch, pid_t test)
{
    pollfd fds[] = {{log.sock, POLLIN, 0}, {watch, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if ((fds[0].revents & POLLIN) && !captureLine(log)) {
            // Lines that cannot be written are lost; the test still runs to
            // its end, and its end and the ending signals are still watched.
            std::fprintf(stderr, "sandbox: syslog capture stopped: %s\n", std::strerror(errno));
            fds[0].fd = -1;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(watch, &info, sizeof info) < 0 && errno != EAGAIN)
                break;
            if (info.ssi_signo != 0 && info.ssi_signo != SIGCHLD) {
                if (getppid() != g_sandbox.launcher)
                    endSandbox(128 + SIGKILL);
                kill(test, static_cast<int>(info.ssi_signo));
            }
            int status = 0;
            if (waitpid(test, &status, WNOHANG) == test) {
                // Its id may be another process's from now on.
                g_sandbox.test = 0;
                return exitStatus(status);
            }
        }
    }
    // Only the test's end is left to wait for.
    std::fprintf(stderr, "sandbox: cannot watch the test: %s\n", std::strerror(errno));
    g_sandbox.test = 0;
    return waitFor(test);
}

// Starts the test with the signal mask the launcher was given. Through
// vfork, as the sandbox's pages need no copy for a process that only execs;
// until then the child shares this memory, so it only makes system calls and
// leaves its exec error where the parent reads it once the child has gone
// on (or ended).
pid_t startTest(char** program, const sigset_t& mask, int& execError)
{
    const pid_t sandbox = getpid();
    volatile int error = 0;
    const pid_t test = vfork();
    if (test == 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (!endWithParent(sandbox))
            _exit(1);
        execvp(program[0], program);
        error = errno;
        _exit(127);
    }
    execError = error;
    return test;
}

void setTestEnvironment(const std::string& root, pid_t host)
{
    setenv("MS_SANDBOX", "1", 1);
    setenv("MS_SANDBOX_DIR", root.c_str(), 1);
    setenv("MS_SANDBOX_SYSLOG", (root + "/syslog").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    setenv("MS_SANDBOX_HOST_PID", std::to_string(host).c_str(), 1);
}

// The forked child: enters fresh namespaces, lays out the sandbox, starts
// the test as a child of its own and writes out the test's log lines until
// the test ends, then ends with the test's status. The test so has no
// stray child, and nothing of the sandbox outlives it. Writes NO_NAMESPACES
// to report when the machine cannot make the namespaces. The launcher's
// ending signals come blocked; testMask is the mask the test starts with.
[[noreturn]] void runSandbox(const std::string& root, pid_t host, int report, char** program,
                             const sigset_t& testMask)
{
    g_sandbox.root = root;
    g_sandbox.launcher = host;
    // Blocked from here on: they are read with the test's end, and an
    // ending signal that comes while the sandbox is laid out waits there.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (const int signal : ENDING_SIGNALS)
        sigaddset(&watched, signal);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != host)
        endSandbox(1);
    g_sandbox.launcherNamespace = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (g_sandbox.launcherNamespace < 0)
        fail("cannot open the mount namespace: " + errorText());
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (write(report, &NO_NAMESPACES, 1) != 1)
            fail("cannot make namespaces: " + errorText());
        endSandbox(SKIP_STATUS);
    }
    g_sandbox.entered = true;
    const char* outerRoot = std::getenv("MS_SANDBOX_DIR");
    layFileSystem(root, outerRoot ? outerRoot : "");
    placeFixtures();
    layDevices(root);
    setTestEnvironment(root, host);
    const SystemLog log = openSystemLog(root + "/syslog");

    const int watch = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (watch < 0)
        fail("cannot watch the test: " + errorText());
    int execError = 0;
    const pid_t test = startTest(program, testMask, execError);
    if (test < 0)
        fail("cannot start the test: " + errorText());
    g_sandbox.test = test;
    close(report);
    if (execError != 0) {
        waitGone(test);
        g_sandbox.test = 0;
        endSandbox(cannotRun(program[0], execError));
    }
    endSandbox(captureUntilTheEnd(log, watch, test));
}

// ---- Outside (the launcher itself) ----

// Listing runs the program too, and loading the library reads its
// configuration, so names are listed outside only where no sandbox can be
// made; each test then skips.
int skip(char** program)
{
    for (char** arg = program; *arg; ++arg)
        if (std::strcmp(*arg, "--gtest_list_tests") == 0)
            return execProgram(program);
    std::fprintf(stderr, "sandbox: this machine cannot create mount namespaces; skipping\n");
    return SKIP_STATUS;
}

std::string makeRoot()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ms-sandbox.XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

bool reported(int report, char what)
{
    char got = 0;
    fcntl(report, F_SETFL, O_NONBLOCK);
    return read(report, &got, 1) == 1 && got == what;
}

// The sandbox's process while the launcher waits for it.
volatile sig_atomic_t g_sandboxPid = 0;

void passOn(int signal)
{
    if (g_sandboxPid > 0)
        kill(g_sandboxPid, signal);
}

// Ending signals are passed on to the sandbox, which ends its test, so the
// launcher still removes the sandbox's root. Signals the launcher was told
// to ignore stay ignored, down to the test.
void passOnEndingSignals()
{
    struct sigaction action {};
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    for (const int signal : ENDING_SIGNALS) {
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

int runSandboxed(char** program)
{
    setDefault("MS_TEST_LOCALE_DIR", MS_SANDBOX_LOCALE_DIR, true);
    if (geteuid() != 0)
        return skip(program);
    const std::string root = makeRoot();
    if (root.empty()) {
        std::fprintf(stderr, "sandbox: no temporary directory\n");
        return 1;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "sandbox: cannot make a pipe: %s\n", std::strerror(errno));
        rmdir(root.c_str());
        return 1;
    }
    // Held back until the sandbox's id is known, so none is lost.
    sigset_t ending;
    sigset_t maskWas;
    sigemptyset(&ending);
    for (const int signal : ENDING_SIGNALS)
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &maskWas);
    passOnEndingSignals();
    const pid_t host = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        runSandbox(root, host, report[1], program, maskWas);
    }
    if (child < 0)
        std::fprintf(stderr, "sandbox: cannot start: %s\n", std::strerror(errno));
    g_sandboxPid = child;
    sigprocmask(SIG_SETMASK, &maskWas, nullptr);
    close(report[1]);
    const int status = child < 0 ? 1 : waitFor(child);
    // The sandbox's mounts were never seen out here: the root is an empty
    // directory again.
    rmdir(root.c_str());
    const bool noNamespaces = reported(report[0], NO_NAMESPACES);
    close(report[0]);
    return noNamespaces ? skip(program) : status;
}

} // namespace

int main(int argc, char** argv)
{
    const bool unsandboxed = argc > 1 && std::strcmp(argv[1], "--unsandboxed") == 0;
    char** program = argv + (unsandboxed ? 2 : 1);
    if (!*program) {
        std::fprintf(stderr, "usage: %s [--unsandboxed] PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    setSanitizerDefaults();
    return unsandboxed ? execProgram(program) : runSandboxed(program);
}
