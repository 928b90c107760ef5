// The drop-in as apt itself reads it: a repository served over HTTPS that
// demands a client certificate is reachable for apt-get exactly while the
// library has entered the repository's host.
#include "apt/apt_config.h"

#include "foundation/singleton.h"
#include "support/apt_repo_server.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char* const DROP_IN = "/etc/apt/apt.conf.d/99-morvek-subscription.conf";

using RepoServer = ms::test::AptRepoServer;
using ms::test::httpDate;

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class AptConfigEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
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
        // the key included (on a real host the repository keys belong to _apt).
        m_work = ms::test::makeTempDir("apt-e2e");
        ASSERT_EQ(chmod(m_work.c_str(), 0755), 0);
        const std::string certs = m_work + "/certs";
        m_repo = m_work + "/repo";
        for (const auto& dir : {certs, m_repo, m_work + "/state", m_work + "/cache",
                                m_work + "/sources.list.d"})
            fs::create_directories(dir);
        m_ca = certs + "/ca.crt";
        m_clientCert = certs + "/client.crt";
        m_clientKey = certs + "/client.key";
        fs::copy_file(ms::test::caCertFile(), m_ca);
        fs::copy_file(ms::test::clientCertFile(), m_clientCert);
        fs::copy_file(ms::test::clientKeyFile(), m_clientKey);
        ASSERT_EQ(chmod(m_ca.c_str(), 0644), 0);
        ASSERT_EQ(chmod(m_clientCert.c_str(), 0644), 0);
        ASSERT_EQ(chmod(m_clientKey.c_str(), 0600), 0);
        ASSERT_EQ(chown(m_clientKey.c_str(), aptUser->pw_uid, aptUser->pw_gid), 0);

        ASSERT_EQ(ms::test::runCommand("dpkg --print-architecture", &m_arch), 0);
        m_arch = trimmed(m_arch);

        // A flat repository: an empty package list and its Release file.
        ms::test::writeText(m_repo + "/Packages", "");
        ms::test::writeText(
            m_repo + "/Release",
            "Origin: morvek-test\nLabel: morvek-test\nSuite: stable\nCodename: stable\n"
            "Date: " + httpDate() + "\nArchitectures: " + m_arch + "\nSHA256:\n"
            " e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 Packages\n");
        ms::test::writeText(m_work + "/status", "");
        m_serverLog = m_work + "/server.log";
    }

    // Only this repository, apt's state and cache in the work folder, and the
    // test CA trusted through a setting of its own (the drop-in names no CA).
    std::string aptGetUpdate() const
    {
        return "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u APT_CONFIG "
               "apt-get -q -o Dir::State=" + m_work + "/state -o Dir::Cache=" + m_work +
               "/cache -o Dir::State::status=" + m_work + "/status -o Dir::Etc::sourcelist=" +
               m_work + "/sources.list -o Dir::Etc::sourceparts=" + m_work +
               "/sources.list.d -o Acquire::https::CaInfo=" + m_ca +
               " -o APT::Architectures=" + m_arch +
               " -o Acquire::Languages=none -o Acquire::Retries=0 update --error-on=any";
    }

    std::string serverLogSince(size_t offset) const
    {
        const std::string log = ms::test::readText(m_serverLog);
        return offset < log.size() ? log.substr(offset) : std::string();
    }

    // The server reports a refused handshake from its connection thread,
    // which may still be on its way when apt has already given up.
    std::string waitForServerLog(size_t offset, const std::string& needle) const
    {
        std::string log = serverLogSince(offset);
        for (int i = 0; i < 100 && log.find(needle) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = serverLogSince(offset);
        }
        return log;
    }

    // Serves the repository on bindHost with a certificate for it, enters the
    // repository's URI with the library, and runs apt against it with and
    // without the entry. keyHost is the host as apt's settings name it.
    void checkRepositoryOn(const std::string& bindHost, const std::string& uriHost,
                           const std::string& keyHost, const std::string& serverCert,
                           const std::string& serverKey)
    {
        RepoServer server;
        const int port = server.start(m_repo, bindHost, serverCert, serverKey, m_serverLog);
        ASSERT_GT(port, 0) << ms::test::readText(m_serverLog);
        const std::string uri = "https://" + uriHost + ":" + std::to_string(port) + "/";
        ms::test::writeText(m_work + "/sources.list", "deb [trusted=yes] " + uri + " ./\n");

        auto* aptConfig = Singleton<MorvekSubscription::AptConfig>::instance();
        ASSERT_TRUE(aptConfig->addRepo(uri + "debian", m_clientCert, m_clientKey));
        ASSERT_TRUE(fs::exists(DROP_IN));

        const std::string dumpCommand = "env -u APT_CONFIG apt-config dump";
        const std::string base = "Acquire::https::" + keyHost + "::";
        std::string dump;
        ASSERT_EQ(ms::test::runCommand(dumpCommand, &dump), 0) << dump;
        EXPECT_NE(dump.find(base + "SslCert \"" + m_clientCert + "\";\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(base + "SslKey \"" + m_clientKey + "\";\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(base + "Verify-Peer \"true\";\n"), std::string::npos) << dump;

        std::string output;
        EXPECT_EQ(ms::test::runCommand(aptGetUpdate(), &output), 0)
            << output << "\nserver:\n" << ms::test::readText(m_serverLog);
        EXPECT_NE(serverLogSince(0).find("GET /./Release 200"), std::string::npos)
            << ms::test::readText(m_serverLog);

        ASSERT_TRUE(aptConfig->removeRepo(uri));
        dump.clear();
        ASSERT_EQ(ms::test::runCommand(dumpCommand, &dump), 0) << dump;
        EXPECT_EQ(dump.find(base), std::string::npos) << dump;

        const size_t logged = ms::test::readText(m_serverLog).size();
        output.clear();
        EXPECT_NE(ms::test::runCommand(aptGetUpdate(), &output), 0)
            << "apt reached the repository without a client certificate:\n" << output;
        const std::string refused = waitForServerLog(logged, "HANDSHAKE");
        EXPECT_NE(refused.find("HANDSHAKE"), std::string::npos) << refused;
        EXPECT_EQ(refused.find(" 200 "), std::string::npos) << refused;

        // Entered again in the same process, the host works again.
        ASSERT_TRUE(aptConfig->addRepo(uri, m_clientCert, m_clientKey));
        output.clear();
        EXPECT_EQ(ms::test::runCommand(aptGetUpdate(), &output), 0) << output;
        server.stop();
    }

    std::string m_work;
    std::string m_repo;
    std::string m_ca;
    std::string m_clientCert;
    std::string m_clientKey;
    std::string m_arch;
    std::string m_serverLog;
};

TEST_F(AptConfigEndToEnd, AptUsesTheClientCertificateOfTheEnteredHost)
{
    checkRepositoryOn("127.0.0.1", "127.0.0.1", "127.0.0.1", ms::test::serverCertFile(),
                      ms::test::serverKeyFile());
}

// apt names an IPv6 host's settings by the address without its brackets.
TEST_F(AptConfigEndToEnd, AptUsesTheClientCertificateOfAnIpv6Host)
{
    if (ms::test::runCommand(MS_TEST_PYTHON " -c 'import socket; s=socket.socket(socket.AF_INET6); "
                             "s.bind((\"::1\", 0))'") != 0)
        GTEST_SKIP() << "no IPv6 loopback address";
    const std::string cert = m_work + "/server6.crt";
    const std::string key = m_work + "/server6.key";
    ASSERT_TRUE(ms::test::makeServerCert(cert, key, {"IP:::1"}));
    checkRepositoryOn("::1", "[::1]", "::1", cert, key);
}

} // namespace
