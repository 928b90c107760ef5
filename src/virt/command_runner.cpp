/*
 * Spawns a program with posix_spawn, its standard output on a pipe, and collects that output.
 * start builds the pipe, file actions and argument vector and hands back the read end. The caller
 * then reads to the end and reaps the child, either without limit or against one deadline and byte
 * limit, killing the child when either is passed. Fd and FileActions close or destroy their
 * resource on every early return.
 */
#include "virt/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace virt {

namespace {

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Keeps the pipe away from descriptors 0 to 2, which the child's own
// standard streams take over.
int aboveStdio(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    // fcntl gives -1 on failure; the original is closed anyway, and the caller sees the negative
    // value and gives up.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions {};
    bool m_ok = false;
};

std::string readAll(int fd)
{
    std::string output;
    char buffer[4096];
    // Reads until end of file; a read error other than EINTR also ends the loop, returning what
    // came before it.
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return output;
}

void reap(pid_t pid)
{
    int status = 0;
    // Retries only on EINTR; the exit status is collected and dropped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<std::string> findExecutable(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string::npos) {
        // A name such as "bin/tool" holds a slash but is relative, so it is refused rather than
        // searched.
        if (name.front() == '/' && isExecutableFile(name))
            return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty() || dir.front() != '/')
            continue;
        // Example: with PATH "/usr/bin:bin::/sbin/", "bin" and the empty entry are skipped, and
        // "/sbin/" joins as "/sbin/tool" without a doubled slash.
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

namespace {

// Starts program with its standard output on a pipe; the read end comes
// back, or nothing when it could not be started.
std::optional<int> start(const std::string& program, const std::vector<std::string>& args, pid_t& pid)
{
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child; the dup2 onto standard output gives the child a
    // copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    Fd readEnd(aboveStdio(fds[0]));
    Fd writeEnd(aboveStdio(fds[1]));
    if (readEnd.get() < 0 || writeEnd.get() < 0)
        return std::nullopt;

    FileActions actions;
    if (!actions.ok()
        || posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0
        || posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0)
        return std::nullopt;

    // The strings must outlive argv, which points into their buffers; argv ends with the null
    // pointer exec needs.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // posix_spawn reports failure by its return value, not errno; pid is only meaningful after it
    // returns zero.
    if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0)
        return std::nullopt;
    // Only the child may hold the write end now, or the read would never
    // see the end of the output.
    writeEnd.reset();
    return readEnd.release();
}

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, which makes poll return at once.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the end of the output, the deadline or more than limit bytes.
bool readBounded(int fd, Clock::time_point deadline, std::size_t limit, std::string& output)
{
    char buffer[4096];
    for (;;) {
        pollfd input{fd, POLLIN, 0};
        const int ready = poll(&input, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the deadline passed with nothing to read; negative is a poll error.
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // Output never exceeds limit, so limit minus size cannot wrap. Example: limit 4096 with
        // 4000 held, a 200-byte read exceeds the 96 left and fails.
        if (n < 0 || static_cast<std::size_t>(n) > limit - output.size())
            return false;
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the child until the deadline, polling: it may have closed its
// output and still be running.
bool reapBy(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as no such child, is taken as already reaped.
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (done == 0 && Clock::now() >= deadline)
            return false;
        // Checks every 10 milliseconds until the deadline; an EINTR retries at once.
        if (done == 0)
            ::usleep(10 * 1000);
    }
}

} // namespace

std::optional<std::string> runProgram(const std::string& program,
                                      const std::vector<std::string>& args)
{
    pid_t pid = 0;
    const auto readEnd = start(program, args, pid);
    if (!readEnd)
        return std::nullopt;
    const Fd output(*readEnd);
    // Reads to the end before waiting, so a child filling the pipe is not left blocked while the
    // parent waits.
    std::string text = readAll(output.get());
    reap(pid);
    return text;
}

std::optional<std::string> runProgram(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout, std::size_t limit)
{
    pid_t pid = 0;
    // The deadline is taken before the spawn, so start-up time counts against the timeout.
    const auto deadline = Clock::now() + timeout;
    const auto readEnd = start(program, args, pid);
    if (!readEnd)
        return std::nullopt;
    const Fd output(*readEnd);
    std::string text;
    if (readBounded(output.get(), deadline, limit, text) && reapBy(pid, deadline))
        return text;
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::nullopt;
}

} // namespace virt
