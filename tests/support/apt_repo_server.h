#pragma once

#include <sys/types.h>

#include <string>

namespace ms::test {

// tests/apt/apt_repo_server.py as a child process: it serves root over HTTPS
// on host to clients with a certificate of the test CA, prints "PORT <n>"
// once it listens and stops when its standard input closes. Every request
// and every refused handshake is written to logFile.
class AptRepoServer {
public:
    AptRepoServer() = default;
    AptRepoServer(const AptRepoServer&) = delete;
    AptRepoServer& operator=(const AptRepoServer&) = delete;
    ~AptRepoServer() { stop(); }

    // Returns the port, 0 when the server did not come up.
    int start(const std::string& root, const std::string& host, const std::string& cert,
              const std::string& key, const std::string& logFile);
    void stop();

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

// The current time as a Release file's "Date" field wants it.
std::string httpDate();

} // namespace ms::test
