#pragma once

#include "support/process.h"

#include <string>

namespace ms::test {

// tests/apt/apt_repo_server.py as a child process: it serves root over HTTPS
// on host to clients with a certificate of the test CA, prints "PORT <n>"
// once it listens and stops when its standard input closes. Every request
// and every refused handshake is written to logFile.
class AptRepoServer {
public:
    // Returns the port, 0 when the server did not come up in time.
    int start(const std::string& root, const std::string& host, const std::string& cert,
              const std::string& key, const std::string& logFile);
    void stop();

private:
    ChildProcess m_process;
};

// The current time as a Release file's "Date" field wants it.
std::string httpDate();

} // namespace ms::test
