#include "host_fixture.h"

#include "apt/apt_config.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_record.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

void HostScenario::SetUp()
{
    StatusDirs::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    for (const std::string& dir : {INTERMEDIATE_DIR, REPO_DIR})
        fs::create_directories(dir);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    server.configureClient();
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {OWNER}));
    logFile = ms::test::makeTempDir("host-log") + "/ms.log";
    Logger::m_logFilePath = logFile;
    Logger::m_isSyslog = true;
    utils::setIsRoot([] { return true; });
}

void HostScenario::TearDown()
{
    Logger::m_isSyslog = false;
    Logger::m_logFilePath.clear();
}

void HostScenario::placeRegisteredHost()
{
    ASSERT_TRUE(server.addConsumer(UUID, OWNER, CONSUMER_DIR));
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", "Morvek Server", "12", "x86_64"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-aa01", OWNER, "AA01", ENTITLEMENT_DIR + "/AA01.pem",
                                              ENTITLEMENT_DIR + "/AA01-key.pem", options));
    fs::copy_file(ms::test::intermediateCertFile(), INTERMEDIATE_DIR + "/intermediate-chain.pem");
    fs::copy_file(ms::test::clientCertFile(), REPO_DIR + "/repo.crt");
    fs::copy_file(ms::test::clientKeyFile(), REPO_DIR + "/repo.key");
    fs::copy_file(ms::test::caCertFile(), REPO_DIR + "/chain.pem");
    ms::test::writeText(SOURCES_FILE, "deb https://repo.example.test/debian bookworm main\n");
    ASSERT_TRUE(Singleton<MorvekSubscription::AptConfig>::instance()->addRepo(
        "https://repo.example.test/debian", REPO_DIR + "/repo.crt", REPO_DIR + "/repo.key"));
    for (const std::string& path : unrelatedFiles())
        ms::test::writeText(path, "kept\n");
}

std::vector<std::string> HostScenario::registrationFiles()
{
    return {CONSUMER_DIR + "/cert.pem",    CONSUMER_DIR + "/key.pem",
            ENTITLEMENT_DIR + "/AA01.pem", ENTITLEMENT_DIR + "/AA01-key.pem",
            INTERMEDIATE_DIR + "/intermediate-chain.pem",
            REPO_DIR + "/repo.crt",        REPO_DIR + "/repo.key",
            REPO_DIR + "/chain.pem",       SOURCES_FILE};
}

std::vector<std::string> HostScenario::unrelatedFiles()
{
    return {CONSUMER_DIR + "/notes.txt", ENTITLEMENT_DIR + "/notes.txt",
            INTERMEDIATE_DIR + "/notes.txt", REPO_DIR + "/notes.txt", REPO_DIR + "/crt",
            "/etc/apt/sources.list.d/other.list"};
}

namespace {

std::vector<std::string> leftoverDirs()
{
    return {CONSUMER_DIR, ENTITLEMENT_DIR, INTERMEDIATE_DIR, REPO_DIR, fs::path(SOURCES_FILE).parent_path(),
            fs::path(DROP_IN_FILE).parent_path()};
}

} // namespace

void HostScenario::placeLeftovers()
{
    const std::string gone = std::to_string(ms::test::endedProcessId());
    const std::string key = "-----BEGIN PRIVATE KEY-----\nleft behind\n-----END PRIVATE KEY-----\n";
    for (const std::string& name :
         {CONSUMER_DIR + "/.key.pem.tmp-" + gone + "-abcdef", CONSUMER_DIR + "/.cert.pem.tmp-Ab3dEf",
          ENTITLEMENT_DIR + "/.AA01-key.pem.old-" + gone, ENTITLEMENT_DIR + "/.AA02-key.pem.old-" + gone + "-0",
          INTERMEDIATE_DIR + "/.intermediate-chain.pem.tmp-" + gone + "-abcdef", REPO_DIR + "/.repo.key.old-" + gone,
          fs::path(SOURCES_FILE).parent_path().string() + "/.morvek-subscription.list.tmp-" + gone + "-abcdef",
          fs::path(DROP_IN_FILE).parent_path().string() + "/.99-morvek-subscription.conf.old-" + gone})
        ms::test::writeText(name, key);
    // Written in full and let go, as by a process killed part-way.
    utils::StagedRecord record;
    utils::StagedRecord::Entry entry;
    entry.dir = record.addDirectory(ENTITLEMENT_DIR);
    entry.target = "AA01-key.pem";
    entry.staged = ".AA01-key.pem.tmp-" + gone + "-abcdef";
    entry.backup = ".AA01-key.pem.old-" + gone;
    utils::ContentDigest digest;
    digest.update(key.data(), key.size());
    entry.fingerprint = digest.finish();
    record.entries.push_back(entry);
    std::string error;
    ASSERT_TRUE(record.create(&error)) << error;
    record.release();
    for (const std::string& path : foreignHiddenFiles())
        ms::test::writeText(path, "kept\n");
}

std::vector<std::string> HostScenario::hiddenEntries()
{
    std::vector<std::string> hidden;
    for (const std::string& dir : leftoverDirs()) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir, ignored)) {
            if (entry.path().filename().string()[0] == '.')
                hidden.push_back(entry.path().string());
        }
    }
    std::sort(hidden.begin(), hidden.end());
    return hidden;
}

std::vector<std::string> HostScenario::foreignHiddenFiles()
{
    // In the order hiddenEntries() gives.
    return {"/etc/apt/sources.list.d/.other.list.tmp-1-abcdef", ENTITLEMENT_DIR + "/.notes"};
}

std::string HostScenario::emptyDropIn()
{
    const std::string path = ms::test::makeTempDir("drop-in") + "/empty.conf";
    MorvekSubscription::AptConfig config;
    config.setConfigPath(path);
    EXPECT_TRUE(config.removeAllRepos());
    return ms::test::readText(path);
}

void HostScenario::makeReadOnly(const std::string& dir)
{
    ASSERT_EQ(ms::test::runCommand("mount --bind '" + dir + "' '" + dir + "' && mount -o remount,bind,ro '"
                                   + dir + "' '" + dir + "'"),
              0);
    ASSERT_NE(access(dir.c_str(), W_OK), 0) << dir << " is still writable";
}

std::vector<std::string> HostScenario::events(const std::string& action)
{
    // Syslog keeps the order of what was sent: once a fresh marker line has
    // arrived, every event sent before it has arrived too.
    static std::atomic<int> counter{0};
    const std::string marker = "events-marker-" + std::to_string(++counter);
    Logger::print(Logger::Debug, marker);
    EXPECT_NE(ms::test::waitForSyslog(marker), "");
    std::vector<std::string> found;
    const std::string needle = "type=SUBSCRIPTION action='" + action + "'";
    for (const std::string& line : ms::test::syslogLines())
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

std::string HostScenario::logText() const
{
    return ms::test::readText(logFile);
}

::testing::AssertionResult pathExists(const std::string& path)
{
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
        return ::testing::AssertionSuccess() << path << " exists";
    return ::testing::AssertionFailure() << path << " does not exist";
}
