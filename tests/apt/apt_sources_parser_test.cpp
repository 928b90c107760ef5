#include "apt/apt_sources_parser.h"
#include "foundation/logger.h"
#include "support/timing.h"
#include "support/sandbox.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::AptSourcesParser;
using MorvekSubscription::Repository;
using Stanza = AptSourcesParser::Stanza;

namespace {

std::vector<std::string> texts(const std::vector<I18n>& problems)
{
    std::vector<std::string> result;
    for (const auto& problem : problems)
        result.push_back(problem.original());
    return result;
}

std::vector<std::string> uris(const std::vector<Repository>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries)
        result.push_back(entry.uri());
    return result;
}

struct StanzaCase {
    std::string title;
    std::vector<std::string> lines;
    std::vector<Stanza> expected;
};

TEST(AptSourcesParser, ParseToEntriesSplitsAndExpandsStanzas)
{
    const std::vector<StanzaCase> cases = {
        {"types outermost, suites innermost",
         {"Types: deb deb-src", "URIs: A B", "Suites: s", "Components: main"},
         {{{"Types", "deb"}, {"URIs", "A"}, {"Suites", "s"}, {"Components", "main"}},
          {{"Types", "deb"}, {"URIs", "B"}, {"Suites", "s"}, {"Components", "main"}},
          {{"Types", "deb-src"}, {"URIs", "A"}, {"Suites", "s"}, {"Components", "main"}},
          {{"Types", "deb-src"}, {"URIs", "B"}, {"Suites", "s"}, {"Components", "main"}}}},
        {"missing Types means deb", {"URIs: A", "Suites: s"}, {{{"Types", "deb"}, {"URIs", "A"}, {"Suites", "s"}}}},
        {"no URIs gives nothing", {"Types: deb", "Suites: s", "Components: main"}, {}},
        {"no Suites gives nothing", {"Types: deb", "URIs: A", "Components: main"}, {}},
        {"an empty line separates stanzas",
         {"", "URIs: A", "Suites: s", "", "", "URIs: B", "Suites: t", ""},
         {{{"Types", "deb"}, {"URIs", "A"}, {"Suites", "s"}}, {{"Types", "deb"}, {"URIs", "B"}, {"Suites", "t"}}}},
        {"a line of blanks does not",
         {"URIs: A", "Suites: s", "Enabled: no", "   ", "URIs: B", "Suites: t"},
         {{{"Types", "deb"}, {"URIs", "B"}, {"Suites", "t"}, {"Enabled", "no"}}}},
        {"ignored lines",
         {"# Types: deb-src", "Types : deb-src", "Components:", "URIs:   A  ", " Suites: x", "Suites:\ts",
          "  continued line", "X-Repolib-Name: My   name"},
         {{{"Types", "deb"}, {"URIs", "A"}, {"Suites", "s"}, {"X-Repolib-Name", "My name"}}}},
        {"a later key replaces", {"URIs: A", "Suites: s", "URIs: C"}, {{{"Types", "deb"}, {"URIs", "C"}, {"Suites", "s"}}}},
        {"only comments", {"# nothing", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(AptSourcesParser::parseToEntries(c.lines), c.expected);
    }
}

TEST(AptSourcesParser, Deb822SourceKeepsValidExpansionsInOrder)
{
    const auto entries = AptSourcesParser::parseDeb822StyleSource(
        {"Types: deb deb-src", "URIs: http://u", "Suites: s1 s2", "Components: main", "",
         "Types: deb", "URIs: http://v", "Suites: s"});
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::pair<Repository::Type, std::string>> expected = {
        {Repository::Type::Deb, "s1"}, {Repository::Type::Deb, "s2"},
        {Repository::Type::DebSrc, "s1"}, {Repository::Type::DebSrc, "s2"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].type(), expected[i].first);
        EXPECT_EQ(entries[i].suite(), expected[i].second);
        EXPECT_EQ(entries[i].style(), Repository::Style::Deb822);
    }
}

std::string words(const std::string& stem, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i == 0 ? "" : " ") + stem + std::to_string(i);
    return text;
}

// Each stanza expands to one entry per type x URI x suite: a short text of
// many words must not turn into millions of copies.
TEST(AptSourcesParser, StanzaOfTooManyCombinationsIsRefused)
{
    ASSERT_TRUE(ms::test::inSandbox());
    const std::vector<std::string> huge = {"Types: deb deb-src", "URIs: " + words("http://u", 20),
                                           "Suites: " + words("s", 30), "Components: main", "",
                                           "URIs: http://kept", "Suites: s", "Components: main"};
    Logger::m_isSyslog = true;
    const auto entries = AptSourcesParser::parseDeb822StyleSource(huge);
    Logger::m_isSyslog = false;
    EXPECT_EQ(uris(entries), (std::vector<std::string>{"http://kept"}));
    EXPECT_NE(ms::test::waitForSyslog("stanza of 2 types, 20 URIs and 30 suites is refused"), "");

    // Up to the limit every combination is still there.
    const std::vector<std::string> atLimit = {"Types: deb deb-src", "URIs: " + words("http://u", 16),
                                              "Suites: " + words("s", 32), "Components: main"};
    EXPECT_EQ(AptSourcesParser::parseDeb822StyleSource(atLimit).size(), AptSourcesParser::MAX_STANZA_COPIES);
}

// An element of the server's list keeps only its first combination, so
// however many words its fields hold, that is all that is built.
TEST(AptSourcesParser, JsonElementBuildsOnlyItsFirstCombination)
{
    std::string types = "deb-src";
    for (int i = 1; i < 100; ++i)
        types += " deb-src";
    const std::string element = R"({"Types": ")" + types + R"(", "URIs": ")" + words("https://u", 100)
        + R"(", "Suites": ")" + words("s", 100) + R"(", "Components": ["main"]})";
    const auto started = std::chrono::steady_clock::now();
    const Repository first(web::json::value::parse(element).as_object());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5 * ms::test::TIME_SCALE));
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(first.type(), Repository::Type::DebSrc);
    EXPECT_EQ(first.uri(), "https://u0");
    EXPECT_EQ(first.suite(), "s0");
}

TEST(AptSourcesParser, OneLineSourceKeepsOnlyEntries)
{
    const auto entries = AptSourcesParser::parseOneLineStyleSource(
        {"# a comment", "", "deb http://u s main", "garbage", "#deb http://v s main"});
    EXPECT_EQ(uris(entries), (std::vector<std::string>{"http://u", "http://v"}));
    EXPECT_TRUE(entries[0].enable());
    EXPECT_FALSE(entries[1].enable());
}

// A tree with every kind of path a sources directory can hold.
class SourcesTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ms::test::inSandbox());
        root = fs::canonical(ms::test::makeTempDir("tree")).string();
        fs::create_directories(root + "/sub");
        fs::create_directories(root + "/dir.list");
        fs::create_directories(root + "/outside");
        ms::test::writeText(root + "/a.list", "# comment\n\ndeb http://a s main\n");
        ms::test::writeText(root + "/b.sources", "Types: deb\nURIs: http://b\nSuites: s\nComponents: main\n");
        ms::test::writeText(root + "/c.txt", "deb http://c s main\n");
        ms::test::writeText(root + "/sub/d.list", "deb http://d s main\n");
        ms::test::writeText(root + "/outside/e.txt", "deb http://e s main\n");
        fs::create_symlink("outside/e.txt", root + "/link.list");
        fs::create_symlink("a.list", root + "/alias.list");
        fs::create_symlink("nowhere.list", root + "/dangling.list");
        ASSERT_EQ(::mkfifo((root + "/fifo.list").c_str(), 0644), 0);
    }

    std::string root;
};

TEST_F(SourcesTree, DirectoryGivesItsSourceFilesOneLevelDeep)
{
    const auto [entries, problems] = AptSourcesParser::parse({root});
    // Ascending file order: a.list, alias.list, b.sources, (dangling.list,
    // dir.list, fifo.list), link.list.
    EXPECT_EQ(uris(entries), (std::vector<std::string>{"http://a", "http://a", "http://b", "http://e"}));
    EXPECT_EQ(texts(problems), (std::vector<std::string>{"Could not read file " + root + "/dangling.list",
                                                         "Could not read file " + root + "/dir.list",
                                                         "Could not read file " + root + "/fifo.list"}));
}

TEST_F(SourcesTree, PathsAreResolvedCheckedAndReadOnce)
{
    struct Case {
        std::string title;
        std::set<std::string> paths;
        std::set<std::string> files;
        std::vector<std::string> problems;
        std::vector<std::string> uris;
    };
    const std::vector<Case> cases = {
        {"missing", {root + "/none.list"}, {}, {"Apt sources: " + root + "/none.list does not exist"}, {}},
        {"missing below ..", {root + "/sub/../none/x.list"}, {},
         {"Apt sources: " + root + "/none/x.list does not exist"}, {}},
        {"bad extension", {root + "/c.txt"}, {},
         {"Apt sources: " + root + "/c.txt has invalid extension. Must be .list or .sources"}, {}},
        {"two spellings and a link are one file",
         {root + "/a.list", root + "/sub/../a.list", root + "/./alias.list"}, {root + "/a.list"}, {}, {"http://a"}},
        {"a link is read under its target", {root + "/link.list"}, {}, 
         {"Apt sources: " + root + "/outside/e.txt has invalid extension. Must be .list or .sources"}, {}},
        {"dangling link", {root + "/dangling.list"}, {},
         {"Apt sources: " + root + "/dangling.list does not exist"}, {}},
        {"a directory named like a file is listed, not read", {root + "/dir.list"}, {}, {}, {}},
        {"nested directory", {root + "/sub"}, {root + "/sub/d.list"}, {}, {"http://d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto [files, checkProblems] = AptSourcesParser::validatePaths(c.paths);
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(texts(checkProblems), c.problems);
        const auto [entries, problems] = AptSourcesParser::parse(c.paths);
        EXPECT_EQ(uris(entries), c.uris);
        EXPECT_EQ(texts(problems), c.problems);
    }
}

TEST(AptSourcesParser, MissingUserSourcesIsOneProblem)
{
    ASSERT_TRUE(ms::test::inSandbox());
    std::error_code ec;
    fs::remove("/etc/apt/sources.list", ec);
    const auto [entries, problems] = AptSourcesParser::parse({"/etc/apt/sources.list"});
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(texts(problems),
              (std::vector<std::string>{"Apt sources: /etc/apt/sources.list does not exist"}));
}

// Without privileges some paths cannot be read, resolved or listed; each
// is reported and the rest is still read.
TEST(AptSourcesParser, UnreadablePathsAreReportedWithoutPrivileges)
{
    if (!ms::test::isChild()) {
        const std::string dir = ms::test::makeTempDir("unreadable");
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ms::test::writeText(dir + "/secret.list", "deb http://s s main\n");
        ms::test::writeText(dir + "/open.list", "deb http://o s main\n");
        ASSERT_EQ(::chmod((dir + "/secret.list").c_str(), 0600), 0);
        fs::create_directories(dir + "/locked");
        ms::test::writeText(dir + "/locked/x.list", "deb http://x s main\n");
        ASSERT_EQ(::chmod((dir + "/locked").c_str(), 0700), 0);
        EXPECT_TRUE(ms::test::rerunInChild({"", false, {"APT_TEST_DIR=" + dir}, ms::test::nobodyUid(),
                                            ms::test::nobodyGid()}));
        return;
    }
    ASSERT_NE(::geteuid(), 0u);
    const std::string dir = std::getenv("APT_TEST_DIR");
    const auto [entries, problems] = AptSourcesParser::parse(
        {dir + "/secret.list", dir + "/open.list", dir + "/locked", dir + "/locked/x.list"});
    EXPECT_EQ(uris(entries), (std::vector<std::string>{"http://o"}));
    const auto found = texts(problems);
    ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
    EXPECT_EQ(found[0].rfind("Apt sources: could not list directory " + dir + "/locked: ", 0), 0u) << found[0];
    EXPECT_NE(found[1].find(dir + "/locked/x.list"), std::string::npos) << found[1];
    EXPECT_EQ(found[2], "Could not read file " + dir + "/secret.list");
}

struct JsonListCase {
    std::string title;
    std::string json;
    std::vector<std::string> uris;
    std::vector<bool> valid;
};

TEST(AptSourcesParser, ParseJsonKeepsEveryRepositoryInOrder)
{
    const std::vector<JsonListCase> cases = {
        {"empty list", R"({"repositories": []})", {}, {}},
        {"two and a refused one",
         R"({"repositories": [
              {"URIs": ["https://r/2"], "Suites": ["s"], "Components": ["main"]},
              {"Suites": ["s"], "Components": ["main"]},
              {"URIs": ["https://r/1"], "Suites": ["s"], "Components": ["main"], "X-Repolib-Name": "one"}]})",
         {"https://r/2", "", "https://r/1"},
         {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto entries = AptSourcesParser::parseJson(web::json::value::parse(c.json).as_object());
        EXPECT_EQ(uris(entries), c.uris);
        std::vector<bool> valid;
        for (const auto& entry : entries)
            valid.push_back(entry.valid());
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(AptSourcesParser, ParseJsonRaisesOnAReplyOfTheWrongShape)
{
    for (const std::string json : {R"({})", R"({"repositories": {}})", R"({"repositories": "x"})",
                                   R"({"repositories": [1]})", R"({"repositories": [{"URIs": [true]}]})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(AptSourcesParser::parseJson(web::json::value::parse(json).as_object()),
                     web::json::json_exception);
    }
}

} // namespace
