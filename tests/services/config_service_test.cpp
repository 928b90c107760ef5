// Every command of the exported configuration function against the
// process-wide configuration, which the library reads from its file when it
// loads: each case runs again in a child process that finds the file the
// case placed.
#include "archive_fixture.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "morvek-subscription/interface_candidates.h"
#include "support/pattern.h"

#include <filesystem>

namespace fs = std::filesystem;
using InterfaceCandidates::ConfigStatus;
using Options = std::map<std::pair<std::string, std::string>, std::string>;

namespace {

// The save step rewrites this file, and `backups()` scans its directory; the test for saving
// without root expects it to still hold ORIGINAL after its child exits.
const std::string CONFIG_FILE = "/etc/morvek-subscription/common.yaml";
// ORIGINAL sets port and syslog but not insecure, so the first listing in the round-trip test
// shows insecure as "0". The saved backup must equal this text byte for byte, its comment
// included.
const std::string ORIGINAL = "server:\n  port: 8443  # the proxy's port\nlogging:\n  syslog: true\n";

// Section and key travel as one pair. List, Validate and Save calls leave all three strings empty.
ConfigStatus run(ConfigStatus::Command command, const std::string& section = {}, const std::string& key = {},
                 const std::string& value = {})
{
    return InterfaceCandidates::config(command, {section, key}, value);
}

// Every entry other than the config file counts here, so any stray file in that directory changes
// the backup counts the tests check.
std::vector<std::string> backups()
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::path(CONFIG_FILE).parent_path()))
        if (entry.path().string() != CONFIG_FILE)
            found.push_back(entry.path().string());
    return found;
}

// One row of the command table. `options` is compared as a whole map, so an empty map means the
// call must return no options at all.
struct Step {
    const char* what;
    ConfigStatus::Command command;
    std::string section, key, value;
    int code;
    std::string message;
    std::string resultValue;
    Options options;
    std::string logged; // a line the step must log (empty: nothing checked)
};

// The library reads its configuration as it loads: the test runs again in a
// fresh process that loads ORIGINAL.
void rerunWithOriginal()
{
    // `ASSERT_TRUE` only returns from this void helper, so without the sandbox nothing is rerun
    // and the test fails.
    ASSERT_TRUE(ms::test::inSandbox()) << "needs the sandbox";
    ms::test::ChildOptions options;
    options.config = ORIGINAL;
    EXPECT_TRUE(ms::test::rerunInChild(options));
}

} // namespace

TEST(ConfigCommands, EachCommandInTurnThenSaveAsRoot)
{
    // The parent process only launches the child; every check below runs in the child, which
    // loaded ORIGINAL.
    if (!ms::test::isChild())
        return rerunWithOriginal();
    const std::string log = ms::test::makeTempDir("config") + "/library.log";
    // The log path is set before the first step, so each expected line can be searched for in this
    // one file.
    Logger::m_logFilePath = log;

    using C = ConfigStatus::Command;
    // Rows depend on earlier rows and must stay in this order. "08443" is stored as given but
    // reads back as 8443, and "9443abc" reads back as 9443. The refused values that follow must
    // leave that 9443, which the list and save steps then expect. The cast to 7 is a command value
    // past the named ones, and the table expects it to report success with nothing returned.
    const std::vector<Step> steps = {
        {"bool set as true", C::Set, "server", "insecure", "true", 0, "Success", "true",
         {{{"server", "insecure"}, "true"}}, "INFO Config changed. Section: server. Changes: insecure=true"},
        {"bool read back", C::Get, "server", "insecure", "", 0, "Success", "1", {{{"server", "insecure"}, "1"}}, ""},
        {"leading zeros of a set int", C::Set, "server", "port", "08443", 0, "Success", "08443",
         {{{"server", "port"}, "08443"}}, ""},
        {"read back as the number", C::Get, "server", "port", "", 0, "Success", "8443",
         {{{"server", "port"}, "8443"}}, ""},
        {"int from its leading digits", C::Set, "server", "port", "9443abc", 0, "Success", "9443abc",
         {{{"server", "port"}, "9443abc"}}, ""},
        {"int read back", C::Get, "server", "port", "", 0, "Success", "9443", {{{"server", "port"}, "9443"}}, ""},
        {"no digits", C::Set, "server", "port", "abc", 1, "Cannot set option", "", {},
         "WARNING \"abc\" is not an int value"},
        {"port out of range", C::Set, "server", "port", "70000", 1, "Cannot set option", "", {},
         "ERROR Invalid value \"70000\" for server.port"},
        {"plain http refused", C::Set, "server", "baseurl", "http://sub.example.com", 1, "Cannot set option", "", {},
         "ERROR Invalid value \"http://sub.example.com\" for server.baseurl"},
        {"bool of another spelling", C::Set, "logging", "syslog", "yes", 1, "Cannot set option", "", {},
         "WARNING \"yes\" is not a bool value"},
        {"unknown key", C::Set, "server", "proxy", "x", 1, "Cannot set option", "", {},
         "ERROR Incorrect option server.proxy"},
        {"refused values leave the old one", C::Get, "server", "port", "", 0, "Success", "9443",
         {{{"server", "port"}, "9443"}}, ""},
        {"unknown key read", C::Get, "logging", "level", "", 1, "Cannot get option", "", {},
         "ERROR Incorrect option logging.level"},
        {"empty key", C::Get, "server", "", "", 1, "Option section and/or key are empty", "", {}, ""},
        {"empty section", C::Set, "", "port", "1", 1, "Option section and/or key are empty", "", {}, ""},
        {"a command beyond the last", static_cast<C>(7), "server", "port", "1", 0, "Success", "", {}, ""},
        {"list", C::List, "", "", "", 0, "Success", "",
         {{{"logging", "file"}, ""},
          {{"logging", "format"}, "plain"},
          {{"logging", "syslog"}, "1"},
          {{"server", "baseurl"}, Config::DEFAULT_URL},
          {{"server", "insecure"}, "1"},
          {{"server", "port"}, "9443"},
          {{"server", "prefix"}, "/api/integrations/candlepin/gateway"}},
         ""},
        {"validate", C::Validate, "", "", "", 0, "Config file is valid", "", {}, ""},
        {"save", C::Save, "", "", "", 0, "Success", "", {}, "Old config saved to"},
    };
    for (const Step& step : steps) {
        // Names the failing row in every assertion message raised by this iteration.
        SCOPED_TRACE(step.what);
        const ConfigStatus status = run(step.command, step.section, step.key, step.value);
        EXPECT_EQ(status.code, step.code);
        EXPECT_EQ(status.message, step.message);
        EXPECT_EQ(status.value, step.resultValue);
        EXPECT_EQ(status.options, step.options);
        if (!step.logged.empty()) {
            // The whole log is searched, so a row passes if its line appears anywhere in it by
            // that point. The log text is printed when the line is missing.
            EXPECT_NE(ms::test::readText(log).find(step.logged), std::string::npos) << ms::test::readText(log);
        }
    }

    // Every set request is an event, a refused one too; an unknown key adds
    // an error event. Reads make none.
    EXPECT_NE(eventLine("config", "Config changed. Section: server. Changes: port=abc"), "");
    const std::string unknown = eventLine("config", "Incorrect option server.proxy");
    // Syslog priority 11 is the user facility (8) plus error severity (3), so the unknown key is
    // logged as an error event.
    EXPECT_EQ(unknown.rfind("<11>", 0), 0u) << unknown;
    // A read of an unknown key fails without adding any event.
    EXPECT_EQ(eventLine("config", "Incorrect option logging.level"), "");

    // The file now holds the accepted values; the old one is kept aside.
    const auto saved = backups();
    // Only the one save step ran, so exactly one backup is expected.
    ASSERT_EQ(saved.size(), 1u);
    // The backup keeps the file's name followed by a timestamp suffix of the form
    // year-month-day-hour:minute:second.
    EXPECT_TRUE(ms::test::fullMatch(saved[0], ".*/common\\.yaml\\.\\d{4}-\\d{2}-\\d{2}-\\d{2}:\\d{2}:\\d{2}"))
        << saved[0];
    // The backup is the file as loaded, not the in-memory state at save time.
    EXPECT_EQ(ms::test::readText(saved[0]), ORIGINAL);
    const std::string written = ms::test::readText(CONFIG_FILE);
    EXPECT_NE(written.find("port: 9443"), std::string::npos) << written;
    EXPECT_NE(written.find("insecure: true"), std::string::npos) << written;
    // Refused values such as 70000 and the unknown key `proxy` must not reach the written file.
    EXPECT_EQ(written.find("70000"), std::string::npos) << written;
    EXPECT_EQ(written.find("proxy"), std::string::npos) << written;
    // The rewritten file's permissions must be exactly 0644.
    EXPECT_EQ(fs::status(CONFIG_FILE).permissions(), fs::perms(0644));
}

// The list command shows booleans as "1"/"0" and numbers in decimal: each
// value it shows must be taken back by the set command and read back
// unchanged, for booleans in both states.
TEST(ConfigCommands, EveryListedValueIsAcceptedBySetAndReadsBackTheSame)
{
    if (!ms::test::isChild())
        return rerunWithOriginal();
    using C = ConfigStatus::Command;
    struct Change {
        std::string section, key, value;
    };
    struct State {
        const char* name;
        std::vector<Change> changes; // made before the list
        // These fields hold the `"1"`/`"0"` form the list must show for each boolean.
        std::string insecure, syslog; // what the list must show for them
    };
    // Both states run in order in one process. The first lists the file as loaded; the second sets
    // every option, including the 65535 upper port bound and a bracketed IPv6 URL.
    const std::vector<State> states = {
        {"as loaded", {}, "0", "1"},
        {"every option changed",
         {
             {"server", "insecure", "true"},
             {"server", "port", "65535"},
             {"server", "prefix", "/a b//c"},
             {"server", "baseurl", "https://[::1]:8443/api/"},
             {"logging", "syslog", "false"},
             {"logging", "file", "/var/log/my log"},
             {"logging", "format", "json"},
         },
         "1", "0"},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        for (const Change& change : state.changes)
            ASSERT_EQ(run(C::Set, change.section, change.key, change.value).code, 0) << change.key;
        const ConfigStatus listed = run(C::List);
        ASSERT_EQ(listed.code, 0);
        // There are seven options: the same keys as the list step of the first test.
        ASSERT_EQ(listed.options.size(), 7u);
        EXPECT_EQ(listed.options.at({"server", "insecure"}), state.insecure);
        EXPECT_EQ(listed.options.at({"logging", "syslog"}), state.syslog);
        // Each listed value is fed back to Set and must read back unchanged. For example, a listed
        // "1" must be accepted, although "yes" is refused.
        for (const auto& [option, value] : listed.options) {
            const auto& [section, key] = option;
            SCOPED_TRACE(section + "." + key + "=" + value);
            const ConfigStatus set = run(C::Set, section, key, value);
            EXPECT_EQ(set.code, 0) << set.message;
            EXPECT_EQ(run(C::Get, section, key).value, value);
        }
        // Setting every option to its listed value must leave the whole listing as it was.
        EXPECT_EQ(run(C::List).options, listed.options);
    }
}

TEST(ConfigCommands, ValidateNamesEveryBadOptionOfTheFile)
{
    if (!ms::test::isChild()) {
        ASSERT_TRUE(ms::test::inSandbox()) << "needs the sandbox";
        ms::test::ChildOptions options;
        // This child loads an unknown key, an out-of-range port and one valid boolean.
        options.config = "server:\n  proxy: squid\n  port: 70000\n  insecure: true\n";
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    const ConfigStatus status = run(ConfigStatus::Command::Validate);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Config has invalid options");
    // Only the invalid options are returned, with the raw text from the file; `insecure: true` is
    // valid and absent.
    EXPECT_EQ(status.options, (Options{{{"server", "proxy"}, "squid"}, {{"server", "port"}, "70000"}}));
    // The invalid port reads as its default.
    EXPECT_EQ(run(ConfigStatus::Command::Get, "server", "port").value, "443");
}

TEST(ConfigCommands, SaveWithoutRootChangesNoFile)
{
    // The parent runs the child as the nobody user and group. After the child exits, it checks
    // that the file is unchanged and that no backup appeared.
    if (!ms::test::isChild()) {
        ASSERT_TRUE(ms::test::inSandbox()) << "needs the sandbox";
        ms::test::ChildOptions options;
        options.config = ORIGINAL;
        options.uid = ms::test::nobodyUid();
        options.gid = ms::test::nobodyGid();
        EXPECT_TRUE(ms::test::rerunInChild(options));
        EXPECT_EQ(ms::test::readText(CONFIG_FILE), ORIGINAL);
        EXPECT_TRUE(backups().empty());
        return;
    }
    // Confirms that the child really runs without root before Save is tried.
    ASSERT_NE(getuid(), 0u);
    // Set succeeds without root because it only changes the in-memory configuration.
    EXPECT_EQ(run(ConfigStatus::Command::Set, "server", "port", "9443").code, 0);
    const ConfigStatus status = run(ConfigStatus::Command::Save);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    // The change stays in the running process.
    EXPECT_EQ(run(ConfigStatus::Command::Get, "server", "port").value, "9443");
}
