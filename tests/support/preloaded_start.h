#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Test servers forked from the preloaded process of the CTest run
// (support/preloaded_server.py), which starts one in a fraction of the CPU
// time a fresh interpreter takes. The server runs in the test's mount
// namespace, on the descriptors the test hands over, but is not the test's
// child: the test waits for it and kills it through a pidfd.
namespace ms::test {

// The socket of this build's preloaded process.
std::string preloadedServerSocket();

struct PreloadedProcess {
    pid_t pid = -1;
    int pidfd = -1;
    int toChild = -1;   // the server's standard input
    int fromChild = -1; // the server's standard output
};

// Starts test_server.py with args (those after the script's name) through
// the preloaded process at socketPath, its standard error going to
// errorFile (truncated). False, with the reason, when no preloaded process
// takes the request; the caller then starts the server itself.
bool startPreloaded(const std::string& socketPath, const std::vector<std::string>& args,
                    const std::string& errorFile, PreloadedProcess& process, std::string& reason);

// Waits up to timeoutMs for the process of pidfd to end, then kills it and
// waits for that. False when it had to be killed.
bool awaitPreloaded(int pidfd, int timeoutMs);

} // namespace ms::test
