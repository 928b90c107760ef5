#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/validators.h"
#include "foundation/singleton.h"
#include "support/faulty_dir.h"
#include "support/forked.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace fs = std::filesystem;
using ms::test::readText;
using ms::test::writeText;

namespace {

// Each case loads its own file and captures what the getters log.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = ms::test::makeTempDir("config");
        m_path = m_dir + "/common.yaml";
        m_log = m_dir + "/log";
        Logger::m_logFilePath = m_log;
        Logger::m_isJson = false;
        Logger::m_isSyslog = false;
        Logger::setVerbose(false);
        utils::setIsRoot([] { return true; });
    }
    void TearDown() override { Logger::m_logFilePath.clear(); }

    Config load(const std::string& yaml)
    {
        writeText(m_path, yaml);
        return Config(m_path);
    }
    std::string logged() const { return readText(m_log); }

    std::string m_dir, m_path, m_log;
};

struct ReadCase {
    const char* yaml;
    int port;
    bool insecure;
    bool syslog;
    const char* logFile;
    const char* expectedLog; // empty: nothing may be logged
};

class ConfigReads : public ConfigFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigReads, TypedGettersFallBackToDefaults)
{
    const ReadCase& c = GetParam();
    const Config config = load(c.yaml);
    EXPECT_EQ(config.port(), c.port);
    EXPECT_EQ(config.insecure(), c.insecure);
    EXPECT_EQ(config.syslog(), c.syslog);
    EXPECT_EQ(config.logFile(), c.logFile);
    if (*c.expectedLog)
        EXPECT_NE(logged().find(c.expectedLog), std::string::npos) << logged();
    else
        EXPECT_EQ(logged(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigReads,
    ::testing::Values(
        ReadCase{"server:\n  insecure: 1\nlogging:\n  syslog: 0\n", 443, true, false, "", ""},
        ReadCase{"server:\n  insecure: True\n", 443, true, false, "", ""},
        ReadCase{"server:\n  insecure: yes\n", 443, false, false, "",
                 "ERROR server.insecure has invalid value. Return default"},
        ReadCase{"server:\n  port: 8443\n", 8443, false, false, "", ""},
        ReadCase{"server:\n  port: '8443'\n", 8443, false, false, "", ""},
        ReadCase{"server:\n  port: 0\n", 443, false, false, "", "server.port has invalid value"},
        // In the file a number is written as it is read: no leading zero.
        ReadCase{"server:\n  port: 08443\n", 443, false, false, "", "server.port has invalid value"},
        ReadCase{"server:\n  port: 65536\n", 443, false, false, "", "server.port has invalid value"},
        ReadCase{"server:\n  port: abc\n", 443, false, false, "", "server.port has invalid value"},
        ReadCase{"server:\n  port: [1, 2]\n", 443, false, false, "", "server.port has invalid value"},
        ReadCase{"logging:\n  file:\n", 443, false, false, "", "logging.file has invalid value"},
        ReadCase{"logging:\n  file: ''\n", 443, false, false, "", ""},
        ReadCase{"logging:\n  file: /var/log/ms.log\n", 443, false, false, "/var/log/ms.log", ""},
        ReadCase{"server:\n", 443, false, false, "", ""},
        ReadCase{"server: {Port: 1}\n", 443, false, false, "", ""},
        // A section that is a plain text is not a map: defaults, no crash.
        ReadCase{"server: just-text\n", 443, false, false, "", ""},
        ReadCase{"- a\n- b\n", 443, false, false, "", ""},
        // Broken YAML reads as defaults.
        ReadCase{"server: [unclosed\n", 443, false, false, "", ""}));

TEST_F(ConfigFile, MissingFileGivesDefaultsAndLocations)
{
    const Config config(m_dir + "/missing.yaml");
    EXPECT_EQ(config.prefix(), Config::DEFAULT_PREFIX);
    EXPECT_EQ(config.baseUrl(), Config::DEFAULT_URL);
    EXPECT_EQ(config.logFormat(), "plain");
    EXPECT_FALSE(config.logJson());
    EXPECT_EQ(config.consumerCertDir(), "/etc/pki/consumer");
    EXPECT_EQ(config.entitlementCertDir(), "/etc/pki/entitlement");
    EXPECT_EQ(config.productCertDir(), "/usr/share/morvek-subscription/product");
    EXPECT_EQ(config.systemProductCertDir(), "/usr/share/morvek-subscription/product-os");
    EXPECT_EQ(config.intermediateCertDir(), "/etc/pki/intermediate");
    EXPECT_EQ(config.repoCertDir(), "/etc/pki/repo");
    EXPECT_EQ(config.getCaCert(), "/usr/share/morvek-subscription/ca/ca-candlepin-root.crt");
    EXPECT_TRUE(config.isValid(nullptr));
    EXPECT_TRUE(utils::Validators::baseUrl(Config::DEFAULT_URL));
}

TEST_F(ConfigFile, SettersRefuseInvalidValuesAndKeepTheOld)
{
    Config config = load("server:\n  port: 8443\n");
    EXPECT_FALSE(config.setPort(0));
    EXPECT_NE(logged().find("Invalid value \"0\" for server.port"), std::string::npos);
    EXPECT_EQ(config.port(), 8443);

    EXPECT_FALSE(config.setValue("server", "proxy", YAML::Node("x")));
    EXPECT_NE(logged().find("Unknown option server.proxy"), std::string::npos);

    EXPECT_FALSE(config.setBaseUrl("http://example.com"));
    EXPECT_EQ(config.baseUrl(), Config::DEFAULT_URL);

    EXPECT_TRUE(config.setBaseUrl("https://subscription.example.com"));
    EXPECT_EQ(config.baseUrl(), "https://subscription.example.com");
    EXPECT_TRUE(config.setSyslog(true));
    EXPECT_TRUE(config.syslog());
    EXPECT_TRUE(config.setPort(9443));
    EXPECT_EQ(config.port(), 9443);
    // Memory only: the file is unchanged until save.
    EXPECT_EQ(readText(m_path), "server:\n  port: 8443\n");
}

TEST_F(ConfigFile, SettersReplaceNonMapSections)
{
    Config config = load("server: text\n");
    EXPECT_TRUE(config.setPort(8443));
    EXPECT_EQ(config.port(), 8443);
}

TEST_F(ConfigFile, ValidationReportsEveryBadEntry)
{
    const Config config = load("server:\n  Port: 1\n  port: 0\n  prefix: /ok\nother:\n  x: y\n");
    std::map<std::pair<std::string, std::string>, std::string> errors;
    EXPECT_FALSE(config.isValid(&errors));
    const std::map<std::pair<std::string, std::string>, std::string> expected = {
        {{"server", "Port"}, "1"}, {{"server", "port"}, "0"}, {{"other", "x"}, "y"}};
    EXPECT_EQ(errors, expected);
    EXPECT_NE(logged().find("WARNING Unknown option server.Port"), std::string::npos);
    EXPECT_NE(logged().find("WARNING server.port has an invalid value"), std::string::npos);
    EXPECT_EQ(config.port(), 443);
}

TEST_F(ConfigFile, UnparsableFileIsInvalidWithoutErrors)
{
    const Config config = load("server: [unclosed\n");
    std::map<std::pair<std::string, std::string>, std::string> errors{{{"a", "b"}, "c"}};
    EXPECT_FALSE(config.isValid(&errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_NE(logged().find("Invalid yaml config file"), std::string::npos);
}

TEST_F(ConfigFile, SaveKeepsTimestampedBackupAndUnknownKeys)
{
    Config config = load("server:\n  Port: 1\n  port: 8443\n");
    ASSERT_TRUE(config.setPort(9443));
    std::string error;
    ASSERT_TRUE(config.save(&error)) << error;

    const std::string saved = readText(m_path);
    EXPECT_NE(saved.find("port: 9443"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Port: 1"), std::string::npos) << saved;

    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(m_dir))
        if (entry.path().filename().string().rfind("common.yaml.", 0) == 0)
            backups.push_back(entry.path().string());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(ms::test::fullMatch(backups[0], ".*/common\\.yaml\\.\\d{4}-\\d{2}-\\d{2}-\\d{2}:\\d{2}:\\d{2}"))
        << backups[0];
    EXPECT_EQ(readText(backups[0]), "server:\n  Port: 1\n  port: 8443\n");
    EXPECT_NE(logged().find("Old config saved to " + backups[0]), std::string::npos);
    EXPECT_NE(logged().find("Comments in config file are disappearing on saving"), std::string::npos);

    // The saved file loads back with the same values.
    EXPECT_EQ(Config(m_path).port(), 9443);
}

// Two processes that read the file at their start (a daemon and a tool)
// and save one after the other: the later save keeps what the earlier one
// wrote, and only the keys it set itself replace the file's.
TEST_F(ConfigFile, ASaveKeepsWhatAnotherProcessSavedMeanwhile)
{
    struct Case {
        const char* name;
        std::function<bool(Config&)> first;  // the tool's change, saved first
        std::function<bool(Config&)> second; // the daemon's, saved later
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"different sections", [](Config& c) { return c.setPort(9443); },
         [](Config& c) { return c.setLogFile("/var/log/daemon.log"); },
         "server:\n  port: 9443\n  prefix: /a\nlogging:\n  file: /var/log/daemon.log\n"},
        {"one section", [](Config& c) { return c.setPort(9443); }, [](Config& c) { return c.setPrefix("/b"); },
         "server:\n  port: 9443\n  prefix: /b\n"},
        {"the same key: the later save wins", [](Config& c) { return c.setPort(9443); },
         [](Config& c) { return c.setPort(7443); }, "server:\n  port: 7443\n  prefix: /a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(m_path, "server:\n  port: 8443\n  prefix: /a\n");
        Config daemon(m_path);
        Config tool(m_path);
        ASSERT_TRUE(c.first(tool));
        ASSERT_TRUE(tool.save(nullptr));
        ASSERT_TRUE(c.second(daemon));
        std::string error;
        ASSERT_TRUE(daemon.save(&error)) << error;
        EXPECT_EQ(readText(m_path), c.expected);
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.path().filename().string().rfind("common.yaml.", 0) == 0)
                fs::remove(entry.path());
    }
}

// A daemon that saved a key once, then another process saved a newer value
// of it, then the daemon saves some other key: the other process's value
// stays, since the daemon did not set that key again.
TEST_F(ConfigFile, ALaterSaveDoesNotRewriteKeysOfAnEarlierSave)
{
    writeText(m_path, "server:\n  port: 8443\n  prefix: /a\n");
    Config daemon(m_path);
    ASSERT_TRUE(daemon.setPort(7443));
    ASSERT_TRUE(daemon.save(nullptr));
    Config tool(m_path);
    ASSERT_TRUE(tool.setPort(9443));
    ASSERT_TRUE(tool.save(nullptr));
    ASSERT_TRUE(daemon.setPrefix("/b"));
    std::string error;
    ASSERT_TRUE(daemon.save(&error)) << error;
    EXPECT_EQ(readText(m_path), "server:\n  port: 9443\n  prefix: /b\n");
}

// A process that read the file while it held no map (empty, comments only,
// a lone text, a list) and saves without having set a key: what another
// process saved meanwhile stays.
TEST_F(ConfigFile, ASaveWithNothingSetKeepsWhatAnotherProcessSaved)
{
    for (const std::string atLoad : {"", "# every key at its default\n", "---\n", "text\n", "- a\n"}) {
        SCOPED_TRACE(atLoad);
        writeText(m_path, atLoad);
        Config daemon(m_path);
        Config tool(m_path);
        ASSERT_TRUE(tool.setPort(9443));
        ASSERT_TRUE(tool.save(nullptr));
        std::string error;
        ASSERT_TRUE(daemon.save(&error)) << error;
        EXPECT_EQ(Config(m_path).port(), 9443) << readText(m_path);
    }
}

// A value the file shares between two entries through an alias: setting
// one of them, in memory and in the saved file, leaves the other as it was.
TEST_F(ConfigFile, SettingAValueSharedThroughAnAliasLeavesTheOtherEntry)
{
    struct Case {
        const char* name;
        std::string yaml;
        std::function<bool(Config&)> set;
        std::function<std::string(const Config&)> own;   // the entry set, as read
        std::function<std::string(const Config&)> other; // the other entry, as read
        std::string ownAfter;
        std::string otherBefore;
    };
    const auto insecure = [](const Config& c) { return std::string(c.insecure() ? "true" : "false"); };
    const auto syslog = [](const Config& c) { return std::string(c.syslog() ? "true" : "false"); };
    const auto port = [](const Config& c) { return std::to_string(c.port()); };
    const auto proxyPort = [](const Config& c) {
        const auto node = c.getValueNode("proxy", "port");
        return node ? node->Scalar() : std::string("(none)");
    };
    const auto setPort = [](Config& c) { return c.setPort(9443); };
    const std::vector<Case> cases = {
        {"a value of two keys of the table", "server:\n  insecure: &no false\nlogging:\n  syslog: *no\n",
         [](Config& c) { return c.setInsecure(true); }, insecure, syslog, "true", "false"},
        {"another tool's key anchored, the port its alias", "proxy:\n  port: &p 8443\nserver:\n  port: *p\n",
         setPort, port, proxyPort, "9443", "8443"},
        {"the port anchored, another tool's key its alias", "server:\n  port: &p 8443\nproxy:\n  port: *p\n",
         setPort, port, proxyPort, "9443", "8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = load(c.yaml);
        ASSERT_EQ(c.other(config), c.otherBefore);
        ASSERT_TRUE(c.set(config));
        EXPECT_EQ(c.own(config), c.ownAfter);
        EXPECT_EQ(c.other(config), c.otherBefore) << "in memory";
        std::string error;
        ASSERT_TRUE(config.save(&error)) << error;
        const Config saved(m_path);
        EXPECT_EQ(c.own(saved), c.ownAfter) << "saved:\n" << readText(m_path);
        EXPECT_EQ(c.other(saved), c.otherBefore) << "saved:\n" << readText(m_path);
    }
}

// A FIFO at the path must not block the host program while the library
// loads: the file counts as one that cannot be read.
TEST_F(ConfigFile, AFifoAtThePathIsReadAsUnparsable)
{
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0644), 0);
    const int status = ms::test::runForked([this] {
        const Config config(m_path);
        return config.port() == Config::DEFAULT_PORT && !config.isValid(nullptr) ? 0 : 1;
    }, 10000);
    EXPECT_EQ(status, 0);
}

TEST_F(ConfigFile, SaveReplacesAnUnparsableFile)
{
    Config config = load("server: [unclosed\n");
    ASSERT_TRUE(config.setPort(8443));
    ASSERT_TRUE(config.save(nullptr));
    EXPECT_EQ(Config(m_path).port(), 8443);
}

TEST_F(ConfigFile, SaveWithoutRootTouchesNothing)
{
    utils::setIsRoot([] { return false; });
    Config config = load("server:\n  port: 8443\n");
    ASSERT_TRUE(config.setPort(9443));
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_EQ(error, "Insufficient user privileges (use sudo)");
    EXPECT_EQ(readText(m_path), "server:\n  port: 8443\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 2); // file and log
}

TEST_F(ConfigFile, FailedSaveKeepsTheOldFile)
{
    // A file system too small for the new file: the write fails part-way,
    // and the old configuration must still be in place, unrenamed.
    const std::string small = m_dir + "/small";
    fs::create_directory(small);
    ASSERT_EQ(ms::test::runCommand("mount -t tmpfs -o size=16k ms-small " + small), 0);
    const std::string path = small + "/common.yaml";
    writeText(path, "server:\n  port: 8443\n");

    Config config(path);
    ASSERT_TRUE(config.setPrefix("/" + std::string(64 * 1024, 'p')));
    std::string error;
    EXPECT_FALSE(config.save(&error));
    EXPECT_EQ(error, "Cannot save config file");
    EXPECT_EQ(readText(path), "server:\n  port: 8443\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);
    ms::test::runCommand("umount " + small);
}

// Each step of a save meeting a folder that refuses it: the staged file
// cannot be written (read-only, full), the backup or the final rename
// cannot be made (the file pinned by a mount over it), or what stands at
// the path is no file. The folder then holds exactly what it held, the
// old text at the path and nothing staged or backed up beside it; or, when
// the save succeeds, the new text at the path and the old file kept whole
// under one new backup name.
TEST_F(ConfigFile, SaveLeavesTheWholeOldOrTheWholeNewFolder)
{
    const std::string old = "server:\n  port: 8443\n";
    enum class Fault { ReadOnly, Full, OnePageFree, FilePinned, DirectoryAtPath, None };
    struct Case {
        const char* name;
        Fault fault;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"read-only folder", Fault::ReadOnly, false},
        {"full folder", Fault::Full, false},
        {"one page free", Fault::OnePageFree, true},
        {"final rename refused: the file is a mount point", Fault::FilePinned, false},
        {"a directory at the path", Fault::DirectoryAtPath, false},
        {"nothing in the way", Fault::None, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = m_dir + "/etc";
        const std::string path = dir + "/common.yaml";
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeText(path, old);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        Config config(path);
        ASSERT_TRUE(config.setPort(9443));
        if (c.fault == Fault::DirectoryAtPath) {
            fs::remove(path);
            fs::create_directory(path);
            writeText(path + "/inside", "kept");
        }

        std::optional<ms::test::FaultyDir> faulty;
        if (c.fault == Fault::ReadOnly || c.fault == Fault::Full || c.fault == Fault::OnePageFree) {
            faulty.emplace(
                ms::test::FaultyDir::failing(dir, c.fault == Fault::ReadOnly, c.fault == Fault::OnePageFree ? 1 : 0));
            ASSERT_TRUE(faulty->mounted());
        } else if (c.fault == Fault::FilePinned) {
            ASSERT_EQ(ms::test::runCommand("mount --bind " + path + " " + path), 0);
        }
        const auto before = ms::test::snapshotTree(dir);

        const size_t logBefore = logged().size();
        std::string error;
        const bool saved = config.save(&error);
        const auto after = ms::test::snapshotTree(dir);
        const std::string log = logged().substr(logBefore);

        if (c.fault == Fault::FilePinned)
            ms::test::runCommand("umount " + path);
        faulty.reset();
        EXPECT_EQ(saved, c.saved) << error;
        if (!c.saved) {
            EXPECT_EQ(error, "Cannot save config file");
            EXPECT_EQ(ms::test::describeDifference(before, after), "");
            EXPECT_NE(log.find("ERROR Cannot save config to " + path), std::string::npos) << log;
            EXPECT_EQ(log.find("Old config saved to"), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(after.size(), before.size() + 1) << ms::test::describeDifference(before, after);
        EXPECT_EQ(after.at("common.yaml").content, "server:\n  port: 9443\n");
        EXPECT_EQ(after.at("common.yaml").mode, 0644u);
        for (const auto& [name, entry] : after) {
            if (name != "common.yaml") {
                EXPECT_EQ(entry, before.at("common.yaml")) << name << " is not the old file as it was";
                EXPECT_NE(log.find("Old config saved to " + dir + "/" + name), std::string::npos) << log;
            }
        }
    }
}

// A second save in the same second, in one process or in two at once,
// must not replace the first one's backup: every backup stays, and the
// original text is in one of them.
TEST_F(ConfigFile, SavesWithinOneSecondKeepEveryBackup)
{
    const std::string original = "server:\n  port: 8443\n";
    const std::string dir = m_dir + "/etc";
    const std::string path = dir + "/common.yaml";
    const auto backups = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "common.yaml") {
                EXPECT_TRUE(ms::test::fullMatch(
                    name, R"(common\.yaml\.\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}(\.[1-9]\d*)?)"))
                    << name;
                found[name] = readText(entry.path().string());
            }
        }
        return found;
    };
    const auto holding = [](const std::map<std::string, std::string>& found, const std::string& text) {
        return std::count_if(found.begin(), found.end(), [&](const auto& entry) { return entry.second == text; });
    };

    // One process, twice in a row.
    fs::create_directories(dir);
    writeText(path, original);
    Config first(path);
    ASSERT_TRUE(first.setPort(9443));
    ASSERT_TRUE(first.save(nullptr));
    const std::string once = readText(path);
    ASSERT_TRUE(first.setPort(9444));
    ASSERT_TRUE(first.save(nullptr));
    auto found = backups();
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(holding(found, original), 1);
    EXPECT_EQ(holding(found, once), 1);
    for (const auto& [name, text] : found)
        EXPECT_NE(logged().find("Old config saved to " + dir + "/" + name), std::string::npos) << name;

    // Two processes at once, started together over a pipe, several times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(dir);
        fs::create_directories(dir);
        writeText(path, original);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (const int port : {9001, 9002}) {
            Config config(path);
            ASSERT_TRUE(config.setPort(port));
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                char byte;
                const bool started = ::read(go[0], &byte, 1) == 0;
                ::_exit(started && config.save(nullptr) ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        found = backups();
        EXPECT_EQ(found.size(), 2u);
        EXPECT_GE(holding(found, original), 1);
        const std::string now = readText(path);
        EXPECT_TRUE(now == "server:\n  port: 9001\n" || now == "server:\n  port: 9002\n") << now;
    }
}

// A tag prefix the YAML writer cannot write back stops it part-way; the
// truncated text must never replace the file.
TEST_F(ConfigFile, SaveThatCannotBeWrittenKeepsTheOldFile)
{
    const struct {
        const char* name;
        std::string old;
        std::string prefix;
        std::string reason;
    } cases[] = {
        {"a tag the writer cannot write", "%TAG !e! a<b>\n---\nserver:\n  port: !e!x 8443\n", "/other",
         "invalid tag"},
        // Larger than a load reads: every later load would take the
        // defaults.
        {"a file too large to be read back", "server:\n  port: 8443\n", "/" + std::string(1024 * 1024, 'p'),
         "the file would be too large to be read back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_log);
        Config config = load(c.old);
        ASSERT_EQ(config.port(), 8443);
        ASSERT_TRUE(config.setPrefix(c.prefix));
        std::string error;
        EXPECT_FALSE(config.save(&error));
        EXPECT_EQ(error, "Cannot save config file");
        EXPECT_EQ(readText(m_path), c.old);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 2); // file and log
        EXPECT_NE(logged().find("Cannot save config to " + m_path + ": " + c.reason), std::string::npos)
            << logged();
    }
}

// Invalid UTF-8 would come back from a save as U+FFFD, and control
// characters have no business in a path or URL: both are refused like any
// other invalid value, when read and when set.
TEST_F(ConfigFile, ControlCharactersAndInvalidUtf8AreInvalidValues)
{
    const std::string yaml = "server:\n  prefix: /a\xff" "b\n  baseurl: \"https://h/\\tx\"\n"
                             "logging:\n  file: \"/var/log/x\\x85y\"\n";
    const Config loaded = load(yaml);
    EXPECT_EQ(loaded.prefix(), Config::DEFAULT_PREFIX);
    EXPECT_EQ(loaded.baseUrl(), Config::DEFAULT_URL);
    EXPECT_EQ(loaded.logFile(), Config::DEFAULT_LOG_FILE);
    std::map<std::pair<std::string, std::string>, std::string> errors;
    EXPECT_FALSE(loaded.isValid(&errors));
    EXPECT_EQ(errors.size(), 3u);

    Config config = load("server:\n  prefix: /kept\n");
    for (const std::string bad : {"/a\xff", "/a\xc3", "/\xc0\xafx", "/\xed\xa0\x80", "/a\nb", "/a\x7f",
                                  "/a\xc2\x85"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(config.setPrefix(bad));
        EXPECT_FALSE(config.setLogFile(bad));
        EXPECT_FALSE(config.setBaseUrl("https://h" + bad));
    }
    EXPECT_EQ(config.prefix(), "/kept");
    // A bad value already in the file is kept as it is: a save that would
    // write it back changed is refused.
    const std::string quoted = "server:\n  prefix: \"/a #\xff" "b\"\n";
    Config stored = load(quoted);
    ASSERT_TRUE(stored.setPort(9443));
    std::string error;
    EXPECT_FALSE(stored.save(&error));
    EXPECT_EQ(error, "Cannot save config file");
    EXPECT_EQ(readText(m_path), quoted);
    EXPECT_NE(logged().find("a value cannot be written unchanged"), std::string::npos);
    // Proper UTF-8 is still a value like any other.
    EXPECT_TRUE(config.setPrefix("/caf\xc3\xa9/\xf0\x9f\x99\x82"));
    ASSERT_TRUE(config.save(nullptr));
    EXPECT_EQ(Config(m_path).prefix(), "/caf\xc3\xa9/\xf0\x9f\x99\x82");
}

TEST(ConfigSingleton, LoadsTheSystemFileAtLoad)
{
    if (!ms::test::isChild()) {
        ms::test::ChildOptions options;
        options.config = "server:\n  port: 8443\n  baseurl: https://sub.example.com\n";
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    EXPECT_EQ(Singleton<Config>::instance()->port(), 8443);
    EXPECT_EQ(Singleton<Config>::instance()->baseUrl(), "https://sub.example.com");
}

// A configuration file far larger than any real one (here a sparse file
// of 4 GiB) must not take the host's memory while the library loads, nor
// end the host when memory runs out: it is no configuration, and the
// defaults apply.
TEST(ConfigSingleton, AHugeFileAtLoadLeavesTheDefaults)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more than the bound";
#endif
    if (!ms::test::isChild()) {
        fs::create_directories(fs::path(Config::CONFIG_PATH).parent_path());
        ms::test::writeText(Config::CONFIG_PATH, "server:\n  port: 8443\n");
        fs::resize_file(Config::CONFIG_PATH, 4ull << 30);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto result = ms::test::runProcess(
            {"/usr/bin/prlimit", "--as=1073741824", "--",
             fs::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
            {"MS_TEST_CHILD=1"}, "", 120);
        fs::remove(Config::CONFIG_PATH);
        EXPECT_EQ(result.status, 0) << "-1: ended by a signal\n" << result.output.substr(0, 2000);
        return;
    }
    EXPECT_EQ(Singleton<Config>::instance()->port(), Config::DEFAULT_PORT);
}

} // namespace

namespace {

// Aliases make a tree that refers to itself, or one whose walk is
// exponentially long: the library's calls on such a file answer in time,
// they do not end or hold the host.
std::string laughs()
{
    std::string yaml = "server:\n  port: 8443\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 10; ++i) {
        yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k)
            yaml += (k ? ", *l" : "*l") + std::to_string(i - 1);
        yaml += "]\n";
    }
    return yaml;
}

TEST_F(ConfigFile, AliasesDoNotEndOrHoldTheHost)
{
    const struct {
        const char* name;
        std::string yaml;
    } cases[] = {
        {"an alias inside its own anchor", "server:\n  port: 8443\nextra: &a [1, *a]\n"},
        {"aliases of aliases, 10^10 leaves", laughs()},
    };
    for (const auto& c : cases) {
        const int status = ms::test::runForked([&] {
            Config config = load(c.yaml);
            if (config.port() != 8443 || !config.setPort(9443))
                return 1;
            // Saved, or refused with the file left as it was.
            const bool saved = config.save(nullptr);
            return (saved ? Config(m_path).port() == 9443 : readText(m_path) == c.yaml) ? 0 : 2;
        }, 20000);
        EXPECT_EQ(status, 0) << c.name << " (139: SIGSEGV, -2: held until killed)";
    }
}

} // namespace
