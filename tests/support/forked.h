#pragma once

#include <sys/types.h>

#include <functional>

// Fresh processes that are copies of the test process (fork without exec),
// for cases that need many fresh processes cheaply: a change killed
// part-way, recoveries run side by side. Only for a test process that has
// started no thread of its own (no HTTP client, no test server in it): a
// forked copy would find such a thread's locks taken forever. The copy runs
// fn and ends with _exit(fn()), running no destructor and no exit handler
// of the test process; it must make no assertion (the test's own process
// judges what the copy left).
namespace ms::test {

// The exit status a forked copy reports when fn threw.
constexpr int FORKED_THREW = 125;

// Starts fn in a forked copy; -1 when fork failed.
pid_t startForked(const std::function<int()>& fn);
// Waits for a copy: its exit status, 128 + the signal that ended it, or -1.
// A copy still running after timeoutMs (when not negative) is killed, and
// -2 is answered.
int waitForked(pid_t pid, int timeoutMs = -1);
// startForked and waitForked in one.
int runForked(const std::function<int()>& fn, int timeoutMs = -1);

// Lets forked copies start at one moment: each calls pass() and blocks
// there until the test process calls open().
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void pass() const;
    void open();

private:
    int m_read = -1;
    int m_write = -1;
};

// One byte sent from one process to another: a forked copy tells the test
// process it has reached a point, or waits to be told to go on.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void send() const;
    // False after timeoutMs (when not negative) or when no sender is left.
    bool wait(int timeoutMs = -1) const;
    int readFd() const { return m_read; }
    int writeFd() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

} // namespace ms::test
