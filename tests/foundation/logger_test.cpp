/*
 * Tests the Logger's three outputs (log file, standard error and syslog) by setting its static,
 * process-wide settings before each print and reading back what arrived. The fixture resets those
 * settings around every test, so one test's choices do not reach the next. Behaviour fixed while
 * the library loads (configuration, locale) is tested by rerunning the same test in a child
 * process, with isChild choosing the parent or the child branch. Forked or spawned children check
 * that a dead pipe or an unread FIFO neither ends nor holds the host. Syslog lines are read back
 * with polling helpers.
 */
#include "foundation/config.h"
#include "foundation/logger.h"
#include "support/forked.h"
#include "support/locales.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Each test gets its own temporary directory with ms.log as the log file, plain text, no syslog
// and no verbose output; TearDown clears the path so later tests write no file.
class LoggerOutputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = ms::test::makeTempDir("logger");
        Logger::m_logFilePath = m_dir + "/ms.log";
        Logger::m_isJson = false;
        Logger::m_isSyslog = false;
        Logger::setVerbose(false);
    }
    void TearDown() override
    {
        Logger::m_logFilePath.clear();
        Logger::m_isSyslog = false;
        Logger::setVerbose(false);
    }
    std::string logged() const { return ms::test::readText(Logger::m_logFilePath); }

    std::string m_dir;
};

// Not verbose, so a Warning goes to the file only. The regex takes the ctime form, where a
// one-digit day is padded with a blank, e.g. "Thu Jan  1 00:00:00 1970: ", and every part,
// std::string included, is joined by one blank.
TEST_F(LoggerOutputs, PlainLineHasCtimeStampLevelAndBlankJoinedParts)
{
    CaptureStderr();
    Logger::print(Logger::Warning, "Product id", std::string("42"), "could not be found");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(ms::test::fullMatch(
        logged(),
        R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d{2}:\d{2}:\d{2} \d{4}: WARNING Product id 42 could not be found\n)"))
        << logged();
}

// The library takes the whole locale from the environment, but the time
// stamp keeps the C library's ctime form with English names.
TEST_F(LoggerOutputs, TimeStampIsEnglishWhateverTheLocale)
{
    // The parent builds a German locale into a directory that LOCPATH points the C library at, and
    // skips the test if the host cannot build it.
    if (!ms::test::isChild()) {
        std::string output;
        const std::string locales = ms::test::compiledLocales({"de_DE.UTF-8"}, &output);
        if (locales.empty())
            GTEST_SKIP() << "cannot build a German locale here: " << output;
        ms::test::ChildOptions options;
        options.writeConfig = false;
        options.environment = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"};
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    // Confirms the child really runs under German time names; otherwise the English match below
    // would prove nothing.
    ASSERT_STREQ(setlocale(LC_TIME, nullptr), "de_DE.UTF-8");
    Logger::print(Logger::Info, "x");
    EXPECT_TRUE(ms::test::fullMatch(
        logged(), R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                  R"([ 123]\d \d{2}:\d{2}:\d{2} \d{4}: INFO x\n)"))
        << logged();
}

TEST_F(LoggerOutputs, JsonLineHasSortedMembers)
{
    Logger::m_isJson = true;
    Logger::print(Logger::Error, "Product id", std::string("a\"b"), "could not be found");
    const std::string line = logged();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // rfind at position 0 is a prefix check: messages, then time, then type, in name order, with
    // the quote inside a part escaped.
    EXPECT_EQ(line.rfind("{\"messages\":[\"Product id\",\"a\\\"b\",\"could not be found\"],\"time\":", 0), 0u)
        << line;
    EXPECT_NE(line.find(",\"type\":\"ERROR\"}"), std::string::npos) << line;
    // The trailing newline is cut off before parsing; the time must be a JSON integer, not a
    // string.
    const auto value = web::json::value::parse(line.substr(0, line.size() - 1));
    EXPECT_TRUE(value.at("time").is_integer());
}

// An I18n part, a path and an error code in one line: the path is quoted with its inner quotes
// escaped, and the error code renders as category:value (ENOENT is generic:2), identically on
// standard error and in the file.
TEST_F(LoggerOutputs, PartKindsRenderTheSameInEveryOutput)
{
    Logger::setVerbose(true);
    CaptureStderr();
    Logger::print(Logger::Info, I18n("Copied file {}", std::string("x")), fs::path("/a \"b\""),
                  std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "INFO Copied file x \"/a \\\"b\\\"\" generic:2\n");
    EXPECT_NE(logged().find(": INFO Copied file x \"/a \\\"b\\\"\" generic:2\n"), std::string::npos)
        << logged();
}

// With no log file path, verbose output still reaches standard error, as level and parts only,
// with no time stamp.
TEST_F(LoggerOutputs, VerboseOnlyWritesStandardError)
{
    Logger::m_logFilePath.clear();
    Logger::setVerbose(true);
    CaptureStderr();
    Logger::print(Logger::Warning, "a", std::string("b"));
    EXPECT_EQ(GetCapturedStderr(), "WARNING a b\n");
}

// Warnings the user must see force standard-error output on their own
// thread only, and the host's setting made meanwhile survives the warning.
TEST_F(LoggerOutputs, ForcedVerboseLeavesTheHostsSettingAlone)
{
    // ForcedVerbose makes only the current thread verbose. A setVerbose call made inside its scope
    // is what stands once the scope ends: true after the first block, false after the second, even
    // though the forced warning itself was printed.
    Logger::m_logFilePath.clear();
    {
        const Logger::ForcedVerbose forced;
        EXPECT_TRUE(Logger::isVerbose());
        bool otherThread = true;
        std::thread([&] { otherThread = Logger::isVerbose(); }).join();
        EXPECT_FALSE(otherThread);
        Logger::setVerbose(true); // the host's logVerbose(true) meanwhile
    }
    EXPECT_TRUE(Logger::isVerbose());
    {
        const Logger::ForcedVerbose forced;
        Logger::setVerbose(false);
        CaptureStderr();
        Logger::print(Logger::Warning, "forced");
        EXPECT_EQ(GetCapturedStderr(), "WARNING forced\n");
    }
    EXPECT_FALSE(Logger::isVerbose());
    CaptureStderr();
    Logger::print(Logger::Warning, "quiet");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The newline inside the part is written as the two characters \n, so the file holds exactly one
// line and the forged time stamp cannot start a second one.
TEST_F(LoggerOutputs, ControlCharactersCannotForgeLines)
{
    Logger::print(Logger::Info, std::string("evil\nThu Jan  1 00:00:00 1970: ERROR forged"));
    const std::string text = logged();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("evil\\nThu"), std::string::npos) << text;
}

// Verbose output shows server texts (error messages, organization keys) on
// the user's terminal: they must not forge a line there nor send terminal
// control sequences, as they cannot in the file.
TEST_F(LoggerOutputs, ControlCharactersCannotForgeStandardErrorLines)
{
    Logger::m_logFilePath.clear();
    Logger::setVerbose(true);
    CaptureStderr();
    // The ESC ... BEL sequence would set a terminal title; neither byte may reach standard error,
    // and the embedded newline must not start a second line.
    Logger::print(Logger::Error, I18n("Server response: {}", std::string("x\nINFO System has been registered\x1b]0;t\x07")));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << err;
}

// A log file in a missing directory is dropped silently and the directory is not created; a path
// naming a directory makes every print complain on standard error, once per message.
TEST_F(LoggerOutputs, MissingDirectoryIsSilentAndDirectoryPathComplains)
{
    Logger::m_logFilePath = m_dir + "/missing/ms.log";
    CaptureStderr();
    Logger::print(Logger::Error, "x");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(m_dir + "/missing"));

    Logger::m_logFilePath = m_dir;
    CaptureStderr();
    Logger::print(Logger::Error, "x");
    Logger::print(Logger::Error, "y");
    EXPECT_EQ(GetCapturedStderr(), "Can`t open log file\nCan`t open log file\n");
}

TEST_F(LoggerOutputs, SyslogGetsPlainTextAtTheLevelsPriority)
{
    Logger::m_isSyslog = true;
    Logger::print(Logger::Warning, "disk at", std::string("100%"), "now");
    const std::string line = ms::test::waitForSyslog("disk at");
    // LOG_USER | LOG_WARNING = 8 + 4.
    EXPECT_TRUE(ms::test::fullMatch(
        line, "<12>.*morvek-subscription\\[" + std::to_string(getpid()) + "\\]: disk at 100% now"))
        << line;
}

// Our lines must not change how the host program's own messages go out:
// its identity and facility stay as it opened them, and our line keeps the
// C library's exact form.
TEST_F(LoggerOutputs, SyslogLinesLeaveTheHostsSyslogAlone)
{
    // The host opens syslog with its own identity and LOG_LOCAL3 before our line; the lines sent
    // before and after ours must both still carry that identity and <157>.
    Logger::m_isSyslog = true;
    ::openlog("host-program", LOG_PID, LOG_LOCAL3);
    ::syslog(LOG_NOTICE, "%s", "host before");
    const std::string before = ms::test::waitForSyslog("host before");
    Logger::print(Logger::Info, "ours", "in between");
    const std::string ours = ms::test::waitForSyslog("ours in between");
    ::syslog(LOG_NOTICE, "%s", "host after");
    const std::string after = ms::test::waitForSyslog("host after");
    ::closelog();

    const std::string pid = std::to_string(getpid());
    // Syslog's own time stamp: month, blank-padded day and time, with no year.
    const std::string stamp = R"([A-Z][a-z]{2} [ 123]\d \d{2}:\d{2}:\d{2})";
    // LOG_LOCAL3 | LOG_NOTICE = 152 + 5.
    EXPECT_TRUE(ms::test::fullMatch(before, "<157>" + stamp + " host-program\\[" + pid + "\\]: host before"))
        << before;
    EXPECT_TRUE(ms::test::fullMatch(after, "<157>" + stamp + " host-program\\[" + pid + "\\]: host after"))
        << after;
    // Ours carries our identity and <14>, which is LOG_USER | LOG_INFO = 8 + 6.
    EXPECT_TRUE(ms::test::fullMatch(ours, "<14>" + stamp + " morvek-subscription\\[" + pid + "\\]: ours in between"))
        << ours;
}

// Without a system log socket the line goes the C library's way, which
// needs nothing of ours to be there.
TEST_F(LoggerOutputs, MissingSyslogSocketIsNoFailure)
{
    // Moving /dev/log away is done only inside the sandbox, so the host's real log socket is never
    // touched.
    ASSERT_TRUE(ms::test::inSandbox());
    ASSERT_EQ(::rename("/dev/log", "/dev/log.away"), 0);
    Logger::m_isSyslog = true;
    CaptureStderr();
    Logger::print(Logger::Error, "nowhere to go");
    EXPECT_EQ(GetCapturedStderr(), "");
    // The file output goes on working when the syslog socket is missing.
    EXPECT_NE(logged().find("ERROR nowhere to go"), std::string::npos);
    ASSERT_EQ(::rename("/dev/log.away", "/dev/log"), 0);
}

struct EventCase {
    Logger::MessageType type;
    std::map<std::string, std::string> fields;
    std::string expected;
};

// systemEvent writes to syslog only. After type=SUBSCRIPTION the fields come sorted by key, each
// value in single quotes, with quotes and newlines inside it escaped by a backslash; an empty map
// gives the bare type.
TEST_F(LoggerOutputs, SystemEventsGoOnlyToSyslog)
{
    Logger::m_isSyslog = true;
    const std::vector<EventCase> cases = {
        {Logger::Info, {{"text", "Attached"}, {"action", "attach"}, {"pool_id", "p1"}},
         "<14>.*: type=SUBSCRIPTION action='attach' pool_id='p1' text='Attached'"},
        {Logger::Error, {}, "<11>.*: type=SUBSCRIPTION"},
        // Outside text cannot close the quote and add fields or lines.
        {Logger::Warning, {{"action", "repo"}, {"repo_id", "x' forged='1\nnext"}},
         R"(<12>.*: type=SUBSCRIPTION action='repo' repo_id='x\\' forged=\\'1\\nnext')"},
    };
    CaptureStderr();
    for (const auto& c : cases) {
        const size_t before = ms::test::syslogLines().size();
        Logger::systemEvent(c.type, c.fields);
        std::string line;
        // Up to 200 polls 10 ms apart wait for a line beyond the count taken before the event; if
        // none arrives, line stays empty and the match fails.
        for (int i = 0; i < 200 && line.empty(); ++i) {
            const auto lines = ms::test::syslogLines();
            if (lines.size() > before)
                line = lines.back();
            else
                usleep(10000);
        }
        EXPECT_TRUE(ms::test::fullMatch(line, c.expected)) << line;
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(logged(), "");

    // Lines arrive in the order they were sent: once a marker sent after
    // the silent event has arrived, the event would have arrived before it.
    Logger::m_isSyslog = false;
    // With syslog off, systemEvent must send nothing, so only the marker may add a line to the
    // count taken here.
    const size_t before = ms::test::syslogLines().size();
    Logger::systemEvent(Logger::Info, {{"action", "silent"}});
    Logger::m_isSyslog = true;
    Logger::systemEvent(Logger::Info, {{"action", "marker"}});
    ASSERT_NE(ms::test::waitForSyslog("action='marker'"), "");
    const auto lines = ms::test::syslogLines();
    ASSERT_EQ(lines.size(), before + 1) << lines.back();
    EXPECT_NE(lines.back().find("action='marker'"), std::string::npos) << lines.back();
}

// The parent hands the configuration to the child, which reads it while the library loads; verbose
// output is not taken from the configuration.
TEST(LoggerLoad, SettingsComeFromTheConfigurationAtLoad)
{
    if (!ms::test::isChild()) {
        ms::test::ChildOptions options;
        options.config = "logging:\n  file: /etc/morvek-subscription/ms.log\n  syslog: true\n  format: json\n";
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    EXPECT_EQ(Logger::m_logFilePath, "/etc/morvek-subscription/ms.log");
    EXPECT_TRUE(Logger::m_isSyslog);
    EXPECT_TRUE(Logger::m_isJson);
    EXPECT_FALSE(Logger::isVerbose());
}

// The file setting takes effect before the format is checked, so the error about the bad format
// lands in that file.
TEST(LoggerLoad, InvalidFormatIsLoggedToTheFileReadBeforeIt)
{
    if (!ms::test::isChild()) {
        ms::test::ChildOptions options;
        options.config = "logging:\n  file: /etc/morvek-subscription/ms.log\n  format: xml\n";
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    EXPECT_FALSE(Logger::m_isJson);
    EXPECT_NE(ms::test::readText("/etc/morvek-subscription/ms.log")
                  .find("ERROR logging.format has invalid value. Return default"),
              std::string::npos);
}

} // namespace

namespace {

// The lines the logger writes to standard error whatever the host chose
// must not end a host whose standard error is a pipe with no reader left.
struct StdErrCase {
    // Each case reaches standard error by a different path: a forced warning, or the complaint
    // about a log file that cannot be opened.
    const char* name;
    bool forcedVerbose;  // a warning the user must see (Logger::ForcedVerbose)
    bool unopenableFile; // the log file path names a directory
};

TEST(LoggerStandardError, ReaderGoneDoesNotEndTheHost)
{
    const std::string dir = ms::test::makeTempDir("logger-pipe");
    const StdErrCase cases[] = {
        {"forced warning", true, false},
        {"log file cannot be opened", false, true},
    };
    for (const auto& c : cases) {
        const int status = ms::test::runForked([&c, &dir] {
            // The default SIGPIPE action is restored, so a write to the reader-less pipe would
            // kill the child instead of just failing.
            std::signal(SIGPIPE, SIG_DFL);
            Logger::setVerbose(false);
            Logger::m_isSyslog = false;
            Logger::m_logFilePath = c.unopenableFile ? dir : std::string();
            int fds[2];
            if (pipe(fds) != 0)
                return 2;
            // Closing the read end before standard error is pointed at the pipe leaves the pipe
            // with no reader at all.
            close(fds[0]);
            dup2(fds[1], STDERR_FILENO);
            close(fds[1]);
            if (c.forcedVerbose) {
                const Logger::ForcedVerbose forced;
                Logger::print(Logger::Warning, "insecure");
            } else {
                Logger::print(Logger::Error, "x");
            }
            return 0;
        }, 20000);
        // A status of 0 means the child returned normally after printing; death by SIGPIPE would
        // show as 141.
        EXPECT_EQ(status, 0) << c.name << " (128 + 13 is SIGPIPE)";
    }
}

} // namespace

namespace {

// A log file path naming a FIFO that nobody reads must hold the host program
// neither while the library loads (an invalid value is logged then) nor at a
// later message.
TEST(LoggerLoad, AFifoAtTheLogFilePathDoesNotHoldTheHost)
{
    const std::string fifo = "/etc/morvek-subscription/ms.fifo";
    if (!ms::test::isChild()) {
        fs::create_directories(fs::path(fifo).parent_path());
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The invalid format makes the library log an error into the FIFO while it loads, the
        // first place where it could block.
        ms::test::writeText(Config::CONFIG_PATH, "logging:\n  file: " + fifo + "\n  format: xml\n");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test binary reruns itself filtered to this one test with a time limit; a status of
        // -1 means it was killed for running too long.
        const auto result = ms::test::runProcess(
            {fs::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
            {"MS_TEST_CHILD=1"}, "", 20);
        fs::remove(fifo);
        EXPECT_EQ(result.status, 0) << "-1: held until killed\n" << result.output;
        return;
    }
    // The child only has to return: the message printed here is the second write that must not
    // block.
    EXPECT_EQ(Logger::m_logFilePath, fifo);
    Logger::print(Logger::Error, "x");
}

} // namespace
