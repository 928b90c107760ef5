// The drop-in as apt itself reads it: a repository served over HTTPS that
// demands a client certificate is reachable for apt-get exactly while the
// library has entered the repository's host.
#include "apt/apt_config.h"

#include "foundation/singleton.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char* const DROP_IN = "/etc/apt/apt.conf.d/99-morvek-subscription.conf";

// tests/apt/apt_repo_server.py as a child process: it prints "PORT <n>" once
// it listens and stops when its standard input closes.
class RepoServer {
public:
    RepoServer() = default;
    RepoServer(const RepoServer&) = delete;
    RepoServer& operator=(const RepoServer&) = delete;
    ~RepoServer() { stop(); }

    // Returns the port, 0 when the server did not come up.
    int start(const std::string& root, const std::string& logFile)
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
        const std::string cert = ms::test::serverCertFile();
        const std::string key = ms::test::serverKeyFile();
        const std::string ca = ms::test::caCertFile();
        m_pid = fork();
        if (m_pid == 0) {
            const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(toServer[0], 0);
            dup2(fromServer[1], 1);
            if (log >= 0)
                dup2(log, 2);
            execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--cert",
                   cert.c_str(), "--key", key.c_str(), "--ca", ca.c_str(), nullptr);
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

    void stop()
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

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

std::string httpDate()
{
    char buffer[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S UTC", &utc);
    return buffer;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

TEST(AptConfigEndToEnd, AptUsesTheClientCertificateOfTheEnteredHost)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "writes the real apt configuration folder; runs only in the sandbox";
    if (geteuid() != 0)
        GTEST_SKIP() << "apt-get update needs root";
    const passwd* aptUser = getpwnam("_apt");
    ASSERT_NE(aptUser, nullptr) << "apt's download user _apt is missing";
    ASSERT_EQ(ms::test::runCommand("command -v apt-get apt-config >/dev/null"), 0);
    ASSERT_FALSE(ms::test::pkiDir().empty());

    // apt downloads as _apt: everything it reads must be reachable for it,
    // the key included (in production /etc/pki/repo is owned by _apt).
    const std::string work = ms::test::makeTempDir("apt-e2e");
    ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    const std::string certs = work + "/certs";
    const std::string repo = work + "/repo";
    for (const auto& dir : {certs, repo, work + "/state", work + "/cache", work + "/sources.list.d"})
        fs::create_directories(dir);
    const std::string ca = certs + "/ca.crt";
    const std::string clientCert = certs + "/client.crt";
    const std::string clientKey = certs + "/client.key";
    fs::copy_file(ms::test::caCertFile(), ca);
    fs::copy_file(ms::test::clientCertFile(), clientCert);
    fs::copy_file(ms::test::clientKeyFile(), clientKey);
    ASSERT_EQ(chmod(ca.c_str(), 0644), 0);
    ASSERT_EQ(chmod(clientCert.c_str(), 0644), 0);
    ASSERT_EQ(chmod(clientKey.c_str(), 0600), 0);
    ASSERT_EQ(chown(clientKey.c_str(), aptUser->pw_uid, aptUser->pw_gid), 0);

    std::string arch;
    ASSERT_EQ(ms::test::runCommand("dpkg --print-architecture", &arch), 0);
    arch = trimmed(arch);

    // A flat repository: an empty package list and its Release file.
    ms::test::writeText(repo + "/Packages", "");
    ms::test::writeText(repo + "/Release",
                        "Origin: morvek-test\nLabel: morvek-test\nSuite: stable\nCodename: stable\n"
                        "Date: " + httpDate() + "\nArchitectures: " + arch + "\nSHA256:\n"
                        " e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 Packages\n");
    ms::test::writeText(work + "/status", "");

    RepoServer server;
    const std::string serverLog = work + "/server.log";
    const int port = server.start(repo, serverLog);
    ASSERT_GT(port, 0) << ms::test::readText(serverLog);
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/";
    ms::test::writeText(work + "/sources.list", "deb [trusted=yes] " + uri + " ./\n");

    // Only this repository, apt's state and cache in the work folder, and the
    // test CA trusted through a setting of its own (the drop-in carries no CA).
    const std::string aptGet =
        "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u APT_CONFIG "
        "apt-get -q -o Dir::State=" + work + "/state -o Dir::Cache=" + work +
        "/cache -o Dir::State::status=" + work + "/status -o Dir::Etc::sourcelist=" + work +
        "/sources.list -o Dir::Etc::sourceparts=" + work +
        "/sources.list.d -o Acquire::https::CaInfo=" + ca + " -o APT::Architectures=" + arch +
        " -o Acquire::Languages=none -o Acquire::Retries=0 update --error-on=any 2>&1";
    const std::string aptConfigDump = "env -u APT_CONFIG apt-config dump 2>&1";

    auto* aptConfig = Singleton<MorvekSubscription::AptConfig>::instance();
    ASSERT_TRUE(aptConfig->addRepo(uri + "debian", clientCert, clientKey));
    ASSERT_TRUE(fs::exists(DROP_IN));

    std::string dump;
    ASSERT_EQ(ms::test::runCommand(aptConfigDump, &dump), 0) << dump;
    EXPECT_NE(dump.find("Acquire::https::127.0.0.1::SslCert \"" + clientCert + "\";\n"),
              std::string::npos) << dump;
    EXPECT_NE(dump.find("Acquire::https::127.0.0.1::SslKey \"" + clientKey + "\";\n"),
              std::string::npos) << dump;
    EXPECT_NE(dump.find("Acquire::https::127.0.0.1::Verify-Peer \"true\";\n"), std::string::npos)
        << dump;

    std::string output;
    EXPECT_EQ(ms::test::runCommand(aptGet, &output), 0)
        << output << "\nserver:\n" << ms::test::readText(serverLog);
    EXPECT_NE(ms::test::readText(serverLog).find("GET /./Release 200"), std::string::npos)
        << ms::test::readText(serverLog);

    ASSERT_TRUE(aptConfig->removeRepo(uri));
    dump.clear();
    ASSERT_EQ(ms::test::runCommand(aptConfigDump, &dump), 0) << dump;
    EXPECT_EQ(dump.find("127.0.0.1"), std::string::npos) << dump;

    output.clear();
    EXPECT_NE(ms::test::runCommand(aptGet, &output), 0)
        << "apt reached the repository without a client certificate:\n" << output;
    EXPECT_NE(ms::test::readText(serverLog).find("HANDSHAKE"), std::string::npos)
        << ms::test::readText(serverLog);

    // Entered again in the same process, the host works again.
    ASSERT_TRUE(aptConfig->addRepo(uri, clientCert, clientKey));
    output.clear();
    EXPECT_EQ(ms::test::runCommand(aptGet, &output), 0) << output;
    server.stop();
}

} // namespace
