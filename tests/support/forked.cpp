/*
 * Runs one function in a forked copy of the test process and waits for it, optionally with a time
 * bound, and offers two pipe-based ways for the copies and the test process to wait on each other.
 * startForked returns only in the parent, and the child always leaves through _exit. waitForked
 * waits on a pidfd with poll when a bound is given, then reaps the copy with waitpid. Gate and
 * Signal each make their pipe before fork, so every process holds both ends. A Gate releases
 * waiters when the last write end closes; a Signal passes single bytes.
 */
#include "support/forked.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace ms::test {
namespace {

int statusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Example: a copy ended by SIGKILL (9) gives 128 + 9 = 137. Anything that neither exited nor
    // was signalled gives -1.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace

pid_t startForked(const std::function<int()>& fn)
{
    const pid_t pid = ::fork();
    // The parent, or a failed fork (-1), returns here; only the child goes on.
    if (pid != 0)
        return pid;
    // Stays FORKED_THREW when fn throws. _exit skips the destructors and exit handlers the copy
    // inherited.
    int status = FORKED_THREW;
    try {
        status = fn();
    } catch (...) {
    }
    _exit(status);
}

int waitForked(pid_t pid, int timeoutMs)
{
    if (pid < 0)
        return -1;
    if (timeoutMs >= 0) {
        // A descriptor that becomes readable when the copy ends: waited for
        // with a bound, never polled.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // When pidfd_open fails, no bound applies and waitpid below waits without limit.
        if (fd >= 0) {
            pollfd ready{fd, POLLIN, 0};
            int polled;
            while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
            }
            ::close(fd);
            // The poll timed out. The copy is killed and reaped so that no zombie is left, and -2
            // is answered.
            if (polled == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                return -2;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return statusOf(status);
}

int runForked(const std::function<int()>& fn, int timeoutMs)
{
    return waitForked(startForked(fn), timeoutMs);
}

Gate::Gate()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

Gate::~Gate()
{
    if (m_read >= 0)
        ::close(m_read);
    if (m_write >= 0)
        ::close(m_write);
}

void Gate::pass() const
{
    // The copy's own write end must go first, or it would wait for itself.
    ::close(m_write);
    char byte;
    // read returns 0 only once every write end is closed: open() in the test process, and pass()
    // or exit in each copy.
    while (::read(m_read, &byte, 1) < 0 && errno == EINTR) {
    }
}

void Gate::open()
{
    if (m_write >= 0)
        ::close(m_write);
    m_write = -1;
}

Signal::Signal()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

Signal::~Signal()
{
    if (m_read >= 0)
        ::close(m_read);
    if (m_write >= 0)
        ::close(m_write);
}

void Signal::send() const
{
    const char byte = 's';
    while (::write(m_write, &byte, 1) < 0 && errno == EINTR) {
    }
}

bool Signal::wait(int timeoutMs) const
{
    pollfd ready{m_read, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (polled <= 0)
        return false;
    char byte;
    // A read of 0 means every write end is closed, so the answer is false.
    return ::read(m_read, &byte, 1) == 1;
}

} // namespace ms::test
