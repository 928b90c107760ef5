/*
 * Starts helper processes with posix_spawn and talks to them over pipes. runProcess runs one
 * program to its end: a single poll loop feeds its standard input and collects its merged output,
 * then the program is reaped against the same deadline. ChildProcess holds a long-running helper's
 * pid, or a pidfd for an adopted preloaded process, together with both pipe ends. start or adopt
 * fills them, readLine and writeAll use them, and stop, which start, adopt and the destructor all
 * call, empties them again. SIGPIPE is ignored so that writing to a dead child returns EPIPE
 * instead of ending the test.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace ms::test {
namespace {

using Clock = std::chrono::steady_clock;

// The array points into texts, so texts must outlive it and stay unchanged while it is in use;
// data() needs non-const strings.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Resets fd to -1, so a second call does nothing.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// A child ended by a signal counts as -1, the same as a failure.
int exitStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for pid until the deadline, then kills it.
int reap(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        // Polls every 5 ms. Once past the deadline it sends SIGKILL and then waits without
        // WNOHANG, so no zombie is left; both the kill and a waitpid error give -1.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return exitStatus(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
           posix_spawn_file_actions_t* actions, pid_t& pid, std::string* error)
{
    // These are mutable copies for pointers(); they live until posix_spawnp returns.
    auto argv = args;
    auto envp = env;
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    // posix_spawnp returns its error instead of setting errno, which is why strerror(rc) is used.
    // Empty args never spawn and report EINVAL.
    const int rc = args.empty() ? EINVAL
                                : posix_spawnp(&pid, argv[0].c_str(), actions, nullptr,
                                               argvPointers.data(), envPointers.data());
    if (rc != 0 && error)
        *error = "cannot start " + (args.empty() ? std::string("nothing") : args[0]) + ": "
                 + std::strerror(rc);
    return rc == 0;
}

} // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> result;
    // An entry is dropped when any extra has the same name (the text before '='), and the extras
    // are appended after. For example, PATH=/bin with the extra PATH=/x leaves only PATH=/x.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || extra.substr(0, extra.find('=')) == name;
        if (!replaced)
            result.push_back(text);
    }
    result.insert(result.end(), extraEnv.begin(), extraEnv.end());
    return result;
}

ProcessResult runProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                         const std::string& standardInput, int timeoutSeconds)
{
    std::signal(SIGPIPE, SIG_IGN);
    ProcessResult result;
    int in[2];
    int out[2];
    // O_CLOEXEC leaves the child only its dup2 copies; a leaked write end of in would keep the
    // child's input from ever reaching end of file.
    if (pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Both streams share one pipe, so their output interleaves in the order it was written.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const bool started = spawn(args, environmentWith(extraEnv), &actions, pid, &result.output);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's copies of the child's ends lets end of file on fromChild arrive once
    // the child has closed its output.
    close(in[0]);
    close(out[1]);
    int toChild = in[1];
    int fromChild = out[0];
    if (!started) {
        closeFd(toChild);
        closeFd(fromChild);
        return result;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t written = 0;
    // With no input, the child sees end of file at once.
    if (standardInput.empty())
        closeFd(toChild);
    // Non-blocking ends and the 100 ms poll timeout let the loop check the deadline even while a
    // pipe is full or silent.
    fcntl(fromChild, F_SETFL, O_NONBLOCK);
    if (toChild >= 0)
        fcntl(toChild, F_SETFL, O_NONBLOCK);
    while (fromChild >= 0 && Clock::now() < deadline) {
        pollfd fds[2] = {{fromChild, POLLIN, 0}, {toChild, POLLOUT, 0}};
        // Once toChild is closed, only the output entry is polled.
        const int ready = poll(fds, toChild >= 0 ? 2 : 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        // POLLERR and POLLHUP also trigger a write, which then fails with EPIPE and closes the
        // input.
        if (toChild >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = write(toChild, standardInput.data() + written, standardInput.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                closeFd(toChild);
            if (written == standardInput.size())
                closeFd(toChild);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = read(fromChild, buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                closeFd(fromChild);
        }
    }
    closeFd(toChild);
    closeFd(fromChild);
    // Because the same deadline applies, a child that closed its output but keeps running is
    // killed at the timeout.
    result.status = reap(pid, deadline);
    return result;
}

pid_t endedProcessId()
{
    // The child is reaped before returning, so its id names no live process until the system
    // reuses it.
    std::vector<std::string> args{"/bin/true"};
    auto argv = pointers(args);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& args, const std::string& errorFile,
                         std::string* error)
{
    // Stopping first ends any earlier child and releases its descriptors.
    stop();
    // A helper that died must not kill the test with SIGPIPE when it is
    // written to.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Without errorFile, standard error is inherited from the test.
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const bool started = spawn(args, environmentWith({}), &actions, pid, error);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
    // m_pid is still -1 at this point, so stop only closes the pipes.
    if (!started) {
        stop();
        return false;
    }
    m_pid = pid;
    return true;
}

// Takes ownership of the descriptors; stop later closes them.
void ChildProcess::adopt(const PreloadedProcess& process)
{
    stop();
    std::signal(SIGPIPE, SIG_IGN);
    m_pid = process.pid;
    m_pidfd = process.pidfd;
    m_toChild = process.toChild;
    m_fromChild = process.fromChild;
}

void ChildProcess::stop()
{
    // End of input is the helper's signal to shut down.
    closeFd(m_toChild);
    // An adopted process is not this process's child, so waitpid cannot reap it and the pidfd is
    // used. Either way the wait lasts up to five seconds.
    if (m_pidfd >= 0)
        awaitPreloaded(m_pidfd, 5000);
    else if (m_pid > 0)
        reap(m_pid, Clock::now() + std::chrono::seconds(5));
    closeFd(m_pidfd);
    m_pid = -1;
    closeFd(m_fromChild);
    // Unread buffered lines are discarded, so a later start begins clean.
    m_buffer.clear();
}

bool ChildProcess::readLine(std::string& line, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Lines already buffered are returned without reading. One read may bring several lines:
        // with a buffer of "a\nb", this returns "a" and keeps "b".
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return true;
        }
        // The time left is recomputed on each round, so the timeout covers several partial reads
        // together.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || m_fromChild < 0)
            return false;
        pollfd fd{m_fromChild, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t got = read(m_fromChild, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A trailing partial line without a newline stays in the buffer and is never returned.
        if (got <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

bool ChildProcess::writeAll(const std::string& text)
{
    size_t written = 0;
    // Loops over short writes; it fails once the pipe is closed or a write errors, such as EPIPE
    // with SIGPIPE ignored.
    while (written < text.size()) {
        if (m_toChild < 0)
            return false;
        const ssize_t n = write(m_toChild, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace ms::test
