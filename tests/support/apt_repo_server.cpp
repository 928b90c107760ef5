/*
 * Runs the Python test repository server as a child process and formats the current UTC time for
 * Release files. start passes the root, the host, the key pair and the test CA's certificate on
 * the command line, then learns the port from the server's first output line.
 */
#include "support/apt_repo_server.h"

#include "support/test_pki.h"

#include <cstdio>
#include <ctime>

namespace ms::test {

int AptRepoServer::start(const std::string& root, const std::string& host, const std::string& cert,
                         const std::string& key, const std::string& logFile)
{
    const std::string script = std::string(MS_TEST_SOURCE_DIR) + "/apt/apt_repo_server.py";
    if (!m_process.start({MS_TEST_PYTHON, script, "--root", root, "--cert", cert, "--key", key, "--ca",
                          ms::test::caCertFile(), "--host", host},
                         logFile))
        return 0;
    std::string line;
    int port = 0;
    // A missing line, or one that does not parse as "PORT <n>", makes start return 0.
    if (!m_process.readLine(line, 30000) || std::sscanf(line.c_str(), "PORT %d", &port) != 1)
        return 0;
    return port;
}

void AptRepoServer::stop()
{
    m_process.stop();
}

std::string httpDate()
{
    char buffer[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S UTC", &utc);
    return buffer;
}

} // namespace ms::test
