/*
 * Has a preloaded process listening on a Unix seqpacket socket start a server for the test.
 * startPreloaded sends one JSON request with this process's arguments, umask and environment. Four
 * descriptors go with it by SCM_RIGHTS: the stdin pipe's read end, the stdout pipe's write end,
 * the standard error file, and this mount namespace. The single answer gives the server's pid,
 * with a pidfd attached. Opened closes every descriptor a start made except the pidfd and two pipe
 * ends handed to PreloadedProcess; awaitPreloaded waits on that pidfd and kills the server past
 * its timeout.
 */
#include "support/preloaded_start.h"

#include <cpprest/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

// requestText walks this list to copy the environment into the request.
extern char** environ;

namespace ms::test {
namespace {

// Far beyond a fork; only a hung preloaded process reaches it, and the
// server is then started afresh.
const int REQUEST_TIMEOUT_S = 10;

// The descriptors a start opened, closed when it ends but for those it
// hands over.
struct Opened {
    // Descriptors in the order opened; -1 marks one that was handed over.
    std::vector<int> fds;
    ~Opened()
    {
        for (const int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Negative results are stored as well, so a caller can wrap the open call and check
    // afterwards; the destructor skips them.
    int add(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // Marking it -1 keeps the destructor from closing it; the caller owns it from then on.
    int handOver(int fd)
    {
        std::replace(fds.begin(), fds.end(), fd, -1);
        return fd;
    }
};

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool openPipe(int (&ends)[2], Opened& opened)
{
    // Close-on-exec keeps the pipe ends out of programs the test runs; passing them by SCM_RIGHTS
    // does not depend on the flag.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    opened.add(ends[0]);
    opened.add(ends[1]);
    return true;
}

// A connected socket, or -1 with the reason.
int connectTo(const std::string& path, Opened& opened, std::string& reason)
{
    sockaddr_un address{};
    // sun_path needs room for a terminating nul, and address is zeroed, so copying size() bytes
    // leaves it terminated; on Linux's 108-byte sun_path, at most 107 characters fit.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        reason = "no usable socket path";
        return -1;
    }
    // Seqpacket keeps message boundaries, so one recvmsg reads exactly one answer.
    const int fd = opened.add(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        reason = errnoText("socket");
        return -1;
    }
    // Bounds a hang in the other process: a send or receive that waits past 10 s fails instead of
    // blocking.
    const timeval timeout{REQUEST_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reason = errnoText("connect " + path);
        return -1;
    }
    return fd;
}

bool sendRequest(int socketFd, const std::string& text, const int (&fds)[4], std::string& reason)
{
    iovec data{const_cast<char*>(text.data()), text.size()};
    // Room for one SCM_RIGHTS header carrying the four ints, aligned as the CMSG macros require.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    // Sent in the order in[0], out[1], childErr, ownNamespace; the receiver gets its own copies,
    // and these stay open until Opened closes them.
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    ssize_t sent;
    do {
        sent = sendmsg(socketFd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Any count other than the full text, including a failed call, counts as failure.
    if (sent != static_cast<ssize_t>(text.size())) {
        reason = errnoText("send the request");
        return false;
    }
    return true;
}

// The answer's text and the pidfd that came with it (-1 when none).
bool receiveAnswer(int socketFd, std::string& text, int& pidfd, Opened& opened, std::string& reason)
{
    // The answer must fit in 4096 bytes; a longer one sets MSG_TRUNC and is rejected below.
    char buffer[4096];
    iovec data{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        // MSG_CMSG_CLOEXEC sets close-on-exec on the received pidfd.
        got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        reason = got == 0 ? "the preloaded process closed the connection" : errnoText("receive the answer");
        return false;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        // Only an SCM_RIGHTS header carrying exactly one descriptor counts; each is added to
        // Opened, so it is closed if the start fails later.
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS
            && header->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
            opened.add(pidfd);
        }
    }
    // Checked after the loop so any descriptor already received is in Opened and closed on this
    // failure too.
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        reason = "the answer was cut short";
        return false;
    }
    text.assign(buffer, static_cast<size_t>(got));
    return true;
}

// This process's umask, read without setting it (umask(2) would change it
// for the test's other threads meanwhile); 022 where the kernel does not
// show it.
int ownUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

// What a server started afresh inherits: arguments, umask, environment.
std::string requestText(const std::vector<std::string>& args)
{
    web::json::value argv = web::json::value::array(args.size());
    for (size_t i = 0; i < args.size(); ++i)
        argv[i] = web::json::value::string(args[i]);
    web::json::value env = web::json::value::object();
    // Entries without '=' or starting with '=' are skipped; a repeated name keeps its last value.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos && equals > 0)
            env[text.substr(0, equals)] = web::json::value::string(text.substr(equals + 1));
    }
    web::json::value request;
    request["argv"] = argv;
    // Sent as a plain number: 022 goes as 18.
    request["umask"] = web::json::value::number(ownUmask());
    request["env"] = env;
    return request.serialize();
}

// The server's pid from the answer; -1 with the reason when there is none.
pid_t answeredPid(const std::string& text, std::string& reason)
{
    try {
        const web::json::value answer = web::json::value::parse(text);
        // The pid must be a positive integer; otherwise the answer's error text, or the whole
        // answer, becomes the reason.
        if (answer.has_integer_field("pid") && answer.at("pid").as_integer() > 0)
            return answer.at("pid").as_integer();
        reason = answer.has_string_field("error") ? answer.at("error").as_string() : "no pid in " + text;
    } catch (const std::exception& e) {
        reason = std::string("an answer that is not JSON: ") + e.what();
    }
    return -1;
}

int pidfdSignal(int pidfd, int signal)
{
    // Called through syscall directly; it returns 0, or -1 with errno set.
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool awaitExit(int pidfd, std::chrono::steady_clock::time_point deadline)
{
    // A pidfd becomes readable when its process exits. After EINTR the remaining time is
    // recomputed, so the wait stays within the deadline. Past the deadline one poll with timeout 0
    // still reports an exit that already happened.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{pidfd, POLLIN, 0};
        const int ready = poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0)
            return true;
        if (ready < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace

std::string preloadedServerSocket()
{
    return MS_TEST_SERVER_SOCKET;
}

bool startPreloaded(const std::string& socketPath, const std::vector<std::string>& args,
                    const std::string& errorFile, PreloadedProcess& process, std::string& reason)
{
    Opened opened;
    // Each failure below returns false with a reason, and Opened's destructor closes everything
    // opened so far.
    const int connection = connectTo(socketPath, opened, reason);
    if (connection < 0)
        return false;
    int in[2];
    int out[2];
    if (!openPipe(in, opened) || !openPipe(out, opened)) {
        reason = errnoText("pipe");
        return false;
    }
    // An empty errorFile sends the server's standard error to /dev/null; a named file is truncated
    // on each start.
    const int childErr = opened.add(open(errorFile.empty() ? "/dev/null" : errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const int ownNamespace = opened.add(open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (childErr < 0 || ownNamespace < 0) {
        reason = errnoText("open the server's standard error or this mount namespace");
        return false;
    }
    std::string request;
    try {
        // Building the request can throw from the JSON library; that is turned into a reason.
        request = requestText(args);
    } catch (const std::exception& e) {
        reason = std::string("cannot write the request: ") + e.what();
        return false;
    }
    const int fds[4] = {in[0], out[1], childErr, ownNamespace};
    std::string answer;
    int pidfd = -1;
    if (!sendRequest(connection, request, fds, reason)
        || !receiveAnswer(connection, answer, pidfd, opened, reason))
        return false;
    const pid_t pid = answeredPid(answer, reason);
    if (pid <= 0)
        return false;
    // The pid alone is not enough: awaitPreloaded waits on the pidfd.
    if (pidfd < 0) {
        reason = "no pidfd came with the answer";
        return false;
    }
    // Filled only on full success. The connection, the pipe ends sent, the error file and the
    // namespace descriptor are closed on return.
    process.pid = pid;
    process.pidfd = opened.handOver(pidfd);
    process.toChild = opened.handOver(in[1]);
    process.fromChild = opened.handOver(out[0]);
    return true;
}

bool awaitPreloaded(int pidfd, int timeoutMs)
{
    // With timeoutMs 500 it waits up to 500 ms. A server still running then gets SIGKILL and up to
    // 10 s more to exit, and the call returns false.
    if (awaitExit(pidfd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)))
        return true;
    pidfdSignal(pidfd, SIGKILL);
    awaitExit(pidfd, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return false;
}

} // namespace ms::test
