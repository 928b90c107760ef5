#pragma once

#include "support/preloaded_start.h"

#include <sys/types.h>

#include <string>
#include <vector>

// Fresh processes for the tests. Everything is started with posix_spawn, so
// nothing but exec runs in the child: a test process may already hold the
// HTTP library's thread pool or OpenSSL's locks, which a forked copy would
// find taken forever.
namespace ms::test {

struct ProcessResult {
    int status = -1; // exit status; -1 when it could not start or was killed
    std::string output; // standard output and standard error, interleaved
};

// Runs args[0] (searched in PATH when it has no slash) with the current
// environment plus extraEnv ("NAME=value", overriding), and waits for it.
// standardInput is written to the child's standard input, which then
// closes. A child still running after timeoutSeconds is killed.
ProcessResult runProcess(const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {},
                         const std::string& standardInput = {}, int timeoutSeconds = 600);

// The current environment with extraEnv laid over it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv);

// The id of a process that has ended (a /bin/true just run), for files
// named after an owner that is gone. -1 when none could be run.
pid_t endedProcessId();

// A long-running helper (the test servers) that reports on its standard
// output one line at a time and stops when its standard input closes.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Standard error goes to errorFile (truncated) when given.
    bool start(const std::vector<std::string>& args, const std::string& errorFile,
               std::string* error = nullptr);
    // Takes over a process started elsewhere (support/preloaded_start.h),
    // with its descriptors.
    void adopt(const PreloadedProcess& process);
    // Closes the child's input and waits up to five seconds before killing it.
    void stop();
    bool running() const { return m_pid > 0; }

    // Reads one line (without its newline); false after the timeout or when
    // the child closed its output, so a helper that hangs cannot hang a test.
    bool readLine(std::string& line, int timeoutMs);
    bool writeAll(const std::string& text);

private:
    pid_t m_pid = -1;
    int m_pidfd = -1; // an adopted process, which is not this process's child
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_buffer;
};

} // namespace ms::test
