#include "support/apt_repo_server.h"

#include "support/test_pki.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace ms::test {

int AptRepoServer::start(const std::string& root, const std::string& host, const std::string& cert,
                         const std::string& key, const std::string& logFile)
{
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(fromServer, O_CLOEXEC) != 0) {
        close(toServer[0]);
        close(toServer[1]);
        return 0;
    }
    const std::string script = std::string(MS_TEST_SOURCE_DIR) + "/apt/apt_repo_server.py";
    const std::string ca = ms::test::caCertFile();
    m_pid = fork();
    if (m_pid == 0) {
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(toServer[0], 0);
        dup2(fromServer[1], 1);
        if (log >= 0)
            dup2(log, 2);
        execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--cert",
               cert.c_str(), "--key", key.c_str(), "--ca", ca.c_str(), "--host", host.c_str(), nullptr);
        _exit(127);
    }
    close(toServer[0]);
    close(fromServer[1]);
    m_stdin = toServer[1];
    if (m_pid < 0) {
        close(fromServer[0]);
        return 0;
    }
    FILE* out = fdopen(fromServer[0], "r");
    if (!out) {
        close(fromServer[0]);
        return 0;
    }
    char line[64] = {};
    int port = 0;
    if (fgets(line, sizeof line, out) == nullptr || std::sscanf(line, "PORT %d", &port) != 1)
        port = 0;
    fclose(out);
    return port;
}

void AptRepoServer::stop()
{
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
    if (m_pid <= 0)
        return;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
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
