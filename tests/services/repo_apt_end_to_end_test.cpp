// apt-get itself against what the repository service wrote: the library's
// sources file, the drop-in and the client certificate fetched from the
// subscription server reach a repository that demands that certificate.
#include "repo_fixture.h"

#include "morvek-subscription/interface_candidates.h"
#include "support/apt_repo_server.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using InterfaceCandidates::Repos::Command;

namespace {

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

class RepoAptEndToEnd : public RepoFixture {
protected:
    void SetUp() override
    {
        RepoFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "apt-get update needs root";
        ASSERT_NE(getpwnam("_apt"), nullptr) << "apt's download user _apt is missing";
        ASSERT_EQ(ms::test::runCommand("command -v apt-get >/dev/null"), 0);
        ASSERT_EQ(ms::test::runCommand("dpkg --print-architecture", &m_arch), 0);
        m_arch = trimmed(m_arch);

        // apt downloads as _apt, so its folders must be reachable for it.
        m_work = ms::test::makeTempDir("repo-e2e");
        ASSERT_EQ(chmod(m_work.c_str(), 0755), 0);
        m_repo = m_work + "/repo";
        const std::string packages = "main/binary-" + m_arch + "/Packages";
        for (const auto& dir : {m_repo + "/dists/bookworm/main/binary-" + m_arch, m_work + "/state",
                                m_work + "/cache"})
            fs::create_directories(dir);
        ms::test::writeText(m_repo + "/dists/bookworm/" + packages, "");
        ms::test::writeText(
            m_repo + "/dists/bookworm/Release",
            "Origin: morvek-test\nLabel: morvek-test\nSuite: bookworm\nCodename: bookworm\n"
            "Date: " + ms::test::httpDate() + "\nArchitectures: " + m_arch + "\nComponents: main\nSHA256:\n"
            " e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 0 " + packages + "\n");
        ms::test::writeText(m_work + "/status", "");
        m_serverLog = m_work + "/server.log";
    }

    // apt with the machine's configuration folders (the sandbox's, which
    // hold only the library's sources file and drop-in), its state in the
    // work folder, and the test CA trusted for the repository server. The
    // repository is unsigned, which only the signature check is told.
    int aptGetUpdate(std::string& output) const
    {
        const std::string command =
            "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u APT_CONFIG "
            "apt-get -q -o Dir::State=" + m_work + "/state -o Dir::Cache=" + m_work +
            "/cache -o Dir::State::status=" + m_work + "/status -o Dir::Etc::sourcelist=/dev/null"
            " -o Acquire::https::CaInfo=" + ms::test::caCertFile() + " -o APT::Architectures=" + m_arch +
            " -o Acquire::AllowInsecureRepositories=true -o Acquire::Languages=none"
            " -o Acquire::Retries=0 update --error-on=any 2>&1";
        return ms::test::runCommand(command, &output);
    }

    // apt fetched the repository's Release file with the client certificate
    // of the archive the subscription server handed out.
    void expectAptReachesTheRepository(const std::string& when)
    {
        SCOPED_TRACE(when);
        const size_t logged = ms::test::readText(m_serverLog).size();
        std::string output;
        EXPECT_EQ(aptGetUpdate(output), 0) << output;
        EXPECT_EQ(output.find("Err:"), std::string::npos) << output;
        const std::string log = ms::test::readText(m_serverLog).substr(logged);
        EXPECT_NE(log.find("GET /dists/bookworm/InRelease 404"), std::string::npos) << log;
        // 304: unchanged since apt's earlier fetch.
        EXPECT_TRUE(log.find("GET /dists/bookworm/Release 200") != std::string::npos
                    || log.find("GET /dists/bookworm/Release 304") != std::string::npos) << log;
    }

    std::string m_work;
    std::string m_repo;
    std::string m_arch;
    std::string m_serverLog;
};

TEST_F(RepoAptEndToEnd, AptUsesWhatAddingAndEnablingWrote)
{
    ms::test::AptRepoServer repoServer;
    const int port = repoServer.start(m_repo, "127.0.0.1", ms::test::serverCertFile(), ms::test::serverKeyFile(),
                                      m_serverLog);
    ASSERT_GT(port, 0) << ms::test::readText(m_serverLog);
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/";
    serveRepos({repo("e2e", uri, "bookworm")});

    // The registration's step: sources, certificates and drop-in.
    const auto added = service().addRepos(true);
    ASSERT_EQ(added.code, 0) << added.message;
    expectAptReachesTheRepository("after adding");

    const auto disabled = InterfaceCandidates::reposCommand("e2e", Command::Disable);
    ASSERT_EQ(disabled.code, 0) << disabled.message;
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER);

    // Without the drop-in's entry apt has no certificate to show.
    ASSERT_EQ(ms::test::runCommand("sed -i 's/^#deb/deb/' " + std::string(SOURCES)), 0);
    const size_t logged = ms::test::readText(m_serverLog).size();
    std::string output;
    EXPECT_NE(aptGetUpdate(output), 0) << "apt reached the repository without a client certificate:\n" << output;
    std::string refused;
    for (int i = 0; i < 100 && refused.find("HANDSHAKE") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refused = ms::test::readText(m_serverLog).substr(logged);
    }
    EXPECT_NE(refused.find("HANDSHAKE"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(" 200 "), std::string::npos) << refused;
    ASSERT_EQ(ms::test::runCommand("sed -i 's/^deb/#deb/' " + std::string(SOURCES)), 0);

    const auto enabled = InterfaceCandidates::reposCommand("e2e", Command::Enable);
    ASSERT_EQ(enabled.code, 0) << enabled.message;
    expectAptReachesTheRepository("after enabling again");
    repoServer.stop();
}

} // namespace
