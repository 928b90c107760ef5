#include "support/apt_check.h"
#include "morvek-subscription/repository.h"
#include "support/sandbox.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using MorvekSubscription::Repository;
using Options = Repository::Options;
using Type = Repository::Type;
using Style = Repository::Style;

namespace {

web::json::object jsonObject(const std::string& text)
{
    return web::json::value::parse(text).as_object();
}

// Writes lines as a ".list" or ".sources" file for apt to read.
std::string writeSourceFile(const std::string& name, const std::string& content)
{
    const std::string path = ms::test::makeTempDir("sources") + "/" + name;
    ms::test::writeText(path, content);
    return path;
}

struct OneLineCase {
    std::string line;
    bool valid;
    bool enabled;
    Type type;
    Options options;
    std::string uri;
    std::string suite;
    std::set<std::string> components;
    std::string name;
    std::string written; // toOneLineStyleSource()
};

const std::vector<OneLineCase> ONE_LINE_CASES = {
    {"deb [arch=amd64] http://u s main", true, true, Type::Deb, {{"arch", {"amd64"}}}, "http://u", "s",
     {"main"}, "", "deb [ arch=amd64 ] http://u s main"},
    {"# deb http://u s main # My   repo", true, false, Type::Deb, {}, "http://u", "s", {"main"}, "My repo",
     "#deb http://u s main # My repo"},
    {"##deb-src http://u s main contrib", true, false, Type::DebSrc, {}, "http://u", "s",
     {"contrib", "main"}, "", "#deb-src http://u s contrib main"},
    {"\t deb   http://u   s   main  non-free-firmware   #  n\t", true, true, Type::Deb, {}, "http://u", "s",
     {"main", "non-free-firmware"}, "n", "deb http://u s main non-free-firmware # n"},
    // Nothing after the suite but a blank: an entry without components,
    // not one with an empty component.
    {"deb http://u s ", true, true, Type::Deb, {}, "http://u", "s", {}, "", "deb http://u s "},
    {"deb http://u dists/x/ # n", true, true, Type::Deb, {}, "http://u", "dists/x/", {}, "n",
     "deb http://u dists/x/  # n"},
    {"deb [arch=amd64,i386 arch=arm64] http://u s main", true, true, Type::Deb, {{"arch", {"arm64"}}},
     "http://u", "s", {"main"}, "", "deb [ arch=arm64 ] http://u s main"},
    {"deb [ signed-by=/k.gpg trusted=yes bogus arch=i386,,amd64 ] http://u s main", true, true, Type::Deb,
     {{"signed-by", {"/k.gpg"}}, {"trusted", {"yes"}}, {"arch", {"amd64", "i386"}}}, "http://u", "s",
     {"main"}, "", "deb [ arch=amd64,i386 signed-by=/k.gpg trusted=yes ] http://u s main"},
    {"deb http://u s", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s main/debian-installer", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s Main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s ma_in", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"Deb http://u s main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"rpm http://u s main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"# a plain comment", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"", false, false, Type::Unknown, {}, "", "", {}, "", ""},
};

TEST(RepositoryOneLine, ReadsAndWritesEveryCase)
{
    for (const auto& c : ONE_LINE_CASES) {
        SCOPED_TRACE("line: \"" + c.line + "\"");
        const Repository entry(c.line);
        EXPECT_EQ(entry.valid(), c.valid);
        EXPECT_EQ(entry.enable(), c.enabled);
        EXPECT_EQ(entry.type(), c.type);
        EXPECT_EQ(entry.style(), c.valid ? Style::OneLine : Style::Unknown);
        EXPECT_EQ(entry.options(), c.options);
        EXPECT_EQ(entry.uri(), c.uri);
        EXPECT_EQ(entry.suite(), c.suite);
        EXPECT_EQ(entry.components(), c.components);
        EXPECT_EQ(entry.name(), c.name);
        EXPECT_EQ(entry.serialize(), c.written);
        if (!c.valid)
            continue;

        // What was written reads back to the same entry.
        EXPECT_EQ(entry.toOneLineStyleSource(), c.written);
        const Repository back(entry.toOneLineStyleSource());
        EXPECT_TRUE(back.valid());
        EXPECT_EQ(back, entry);
        EXPECT_EQ(back.options(), entry.options());
        EXPECT_EQ(back.components(), entry.components());
        EXPECT_EQ(back.enable(), entry.enable());
        EXPECT_EQ(back.name(), entry.name());
        EXPECT_EQ(back.toOneLineStyleSource(), c.written);
    }
}

// Each entry goes to a file of its own: apt also refuses two entries for
// one archive whose options (such as Trusted or Signed-By) disagree.
TEST(RepositoryOneLine, WrittenLinesAreAcceptedByApt)
{
    for (const auto& c : ONE_LINE_CASES) {
        const bool exactPath = !c.suite.empty() && c.suite.back() == '/';
        if (!c.valid || c.components.empty() != exactPath)
            continue;
        SCOPED_TRACE(c.line);
        EXPECT_APT_ACCEPTS(writeSourceFile("one-line.list", Repository(c.line).toOneLineStyleSource() + "\n"));
    }
}

// The apt check itself must be able to fail: a line without components
// (and a suite that is no exact path) is refused by apt.
TEST(RepositoryOneLine, AptRefusesAnEntryWithoutComponents)
{
    const auto path = writeSourceFile("refused.list", Repository("deb http://u s ").serialize() + "\n");
    EXPECT_EQ(ms::test::aptReadSources(path).status, 100);
}

// Nothing of the machine's own apt setup decides the check: neither its
// configuration folder nor its sources.
TEST(RepositoryOneLine, AptCheckReadsOnlyTheGivenFile)
{
    ASSERT_TRUE(ms::test::inSandbox());
    ms::test::writeText("/etc/apt/apt.conf.d/00-machine", "APT::Broken \"1\"\n");
    ms::test::writeText("/etc/apt/sources.list.d/machine.list", "deb http://u s\n");
    const auto path = writeSourceFile("good.list", "deb http://u s main\n");
    const auto result = ms::test::aptReadSources(path);
    EXPECT_EQ(result.status, 0) << result.output;
}

struct Deb822Case {
    std::string title;
    std::map<std::string, std::string> fields;
    bool valid;
    bool enabled;
    Type type;
    Options options;
    std::set<std::string> components;
    std::string name;
    std::string deb822;  // toDeb822StyleSource()
    std::string oneLine; // toOneLineStyleSource()
};

const std::map<std::string, std::string> BASE = {
    {"Types", "deb"}, {"URIs", "http://u"}, {"Suites", "s"}, {"Components", "main"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> extra,
                                        const std::vector<std::string>& without = {})
{
    auto fields = BASE;
    for (const auto& key : without)
        fields.erase(key);
    for (auto& [key, value] : extra)
        fields[key] = value;
    return fields;
}

const std::vector<Deb822Case> DEB822_CASES = {
    {"plain", BASE, true, true, Type::Deb, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"Enabled no", with({{"Enabled", "no"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled Yes", with({{"Enabled", "Yes"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled true", with({{"Enabled", "true"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled yes", with({{"Enabled", "yes"}}), true, true, Type::Deb, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"named deb-src", with({{"Types", "deb-src"}, {"X-Repolib-Name", "Src repo"}}), true, true, Type::DebSrc,
     {}, {"main"}, "Src repo", "Components: main\nSuites: s\nTypes: deb-src\nURIs: http://u",
     "deb-src http://u s main # Src repo"},
    {"unknown type stays valid", with({{"Types", "rpm"}}), true, true, Type::Unknown, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: \nURIs: http://u", " http://u s main"},
    {"signed-by at a comma", with({{"Signed-By", "/k1.gpg,/k2.gpg"}}), true, true, Type::Deb,
     {{"Signed-By", {"/k1.gpg", "/k2.gpg"}}}, {"main"}, "",
     "Components: main\nSigned-By: /k1.gpg /k2.gpg\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb [ signed-by=/k1.gpg,/k2.gpg ] http://u s main"},
    // Apt's list syntax: blanks separate values as well as commas.
    {"architectures at blanks", with({{"Architectures", "amd64 i386"}, {"Trusted", "yes"}}), true, true,
     Type::Deb, {{"Architectures", {"amd64", "i386"}}, {"Trusted", {"yes"}}}, {"main"}, "",
     "Architectures: amd64 i386\nComponents: main\nSuites: s\nTrusted: yes\nTypes: deb\nURIs: http://u",
     "deb [ Trusted=yes arch=amd64,i386 ] http://u s main"},
    {"architectures at comma and blank", with({{"Architectures", "amd64, i386"}}), true, true, Type::Deb,
     {{"Architectures", {"amd64", "i386"}}}, {"main"}, "",
     "Architectures: amd64 i386\nComponents: main\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb [ arch=amd64,i386 ] http://u s main"},
    {"components without empty pieces", with({{"Components", "main  contrib "}}), true, true, Type::Deb, {},
     {"contrib", "main"}, "", "Components: contrib main\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb http://u s contrib main"},
    {"other keys ignored", with({{"Languages", "de"}, {"X-Other", "1"}}), true, true, Type::Deb, {}, {"main"},
     "", "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"no Components", with({}, {"Components"}), false, false, Type::Unknown, {}, {}, "", "", ""},
    {"no Types", with({}, {"Types"}), false, false, Type::Unknown, {}, {}, "", "", ""},
    {"no URIs", with({}, {"URIs"}), false, false, Type::Unknown, {}, {}, "", "", ""},
};

TEST(RepositoryDeb822, ReadsAndWritesEveryCase)
{
    for (const auto& c : DEB822_CASES) {
        SCOPED_TRACE(c.title);
        const Repository entry(c.fields);
        EXPECT_EQ(entry.valid(), c.valid);
        EXPECT_EQ(entry.enable(), c.enabled);
        EXPECT_EQ(entry.type(), c.type);
        EXPECT_EQ(entry.style(), c.valid ? Style::Deb822 : Style::Unknown);
        EXPECT_EQ(entry.options(), c.options);
        EXPECT_EQ(entry.components(), c.components);
        EXPECT_EQ(entry.name(), c.name);
        if (!c.valid) {
            EXPECT_EQ(entry.uri(), "");
            EXPECT_EQ(entry.serialize(), "");
            continue;
        }
        EXPECT_EQ(entry.uri(), "http://u");
        EXPECT_EQ(entry.suite(), "s");
        EXPECT_EQ(entry.toDeb822StyleSource(), c.deb822);
        EXPECT_EQ(entry.serialize(), c.deb822);
        EXPECT_EQ(entry.toOneLineStyleSource(), c.oneLine);
    }
}

// Both written forms of every entry with a known type are read by apt, and
// the options reach apt under names it knows.
TEST(RepositoryDeb822, WrittenFormsAreAcceptedByApt)
{
    for (const auto& c : DEB822_CASES) {
        const Repository entry(c.fields);
        if (!entry.valid() || entry.type() == Type::Unknown)
            continue;
        SCOPED_TRACE(c.title);
        EXPECT_APT_ACCEPTS(writeSourceFile("stanza.sources", entry.toDeb822StyleSource() + "\n"));
        EXPECT_APT_ACCEPTS(writeSourceFile("line.list", entry.toOneLineStyleSource() + "\n"));
    }

    // apt keeps the architecture restriction of the one-line form: the
    // index targets are those of the named architecture, not the host's.
    const auto archOnly = writeSourceFile(
        "arch.list", Repository(with({{"Architectures", "i386"}})).toOneLineStyleSource() + "\n");
    const auto result = ms::test::aptReadSources(archOnly);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("binary-i386/"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("binary-amd64/"), std::string::npos) << result.output;
}

TEST(RepositoryDeb822, NameIsNotWrittenSoItDoesNotReadBack)
{
    const Repository named(with({{"X-Repolib-Name", "Mine"}}));
    ASSERT_EQ(named.name(), "Mine");
    std::map<std::string, std::string> fields;
    for (const auto& line : {std::string("Components: main"), std::string("Suites: s"),
                             std::string("Types: deb"), std::string("URIs: http://u")})
        fields[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 2);
    EXPECT_EQ(named.toDeb822StyleSource().find("Mine"), std::string::npos);
    EXPECT_EQ(Repository(fields).name(), "");
}

struct JsonCase {
    std::string title;
    std::string json;
    bool valid;
    Type type;
    std::string uri;
    std::string suite;
    Options options;
    std::set<std::string> components;
    std::string name;
    bool enabled;
};

const std::vector<JsonCase> JSON_CASES = {
    {"arrays and strings",
     R"({"Types": ["deb"], "URIs": ["https://r/a"], "Suites": ["bookworm"], "Components": ["main", "contrib"],
         "X-Repolib-Name": "Repo A", "Architectures": ["amd64", "i386"], "Signed-By": "/k.gpg"})",
     true, Type::Deb, "https://r/a", "bookworm", {{"Architectures", {"amd64", "i386"}}, {"Signed-By", {"/k.gpg"}}},
     {"contrib", "main"}, "Repo A", true},
    {"architectures as one blank-separated string",
     R"({"URIs": "https://r/a", "Suites": "s", "Components": "main", "Architectures": "amd64 i386"})", true,
     Type::Deb, "https://r/a", "s", {{"Architectures", {"amd64", "i386"}}}, {"main"}, "", true},
    {"only the first URI and suite count",
     R"({"Types": ["deb-src", "deb"], "URIs": ["https://one", "https://two"], "Suites": ["s1", "s2"],
         "Components": ["main"], "Enabled": "no"})",
     true, Type::DebSrc, "https://one", "s1", {}, {"main"}, "", false},
    {"members of other kinds are ignored",
     R"({"URIs": ["https://r"], "Suites": ["s"], "Components": ["main"], "Enabled": true, "X-Repolib-Name": 5,
         "Signed-By": null, "Extra": {"a": 1}})",
     true, Type::Deb, "https://r", "s", {}, {"main"}, "", true},
    {"line breaks in values become blanks",
     "{\"URIs\": \"https://r\", \"Suites\": \"s\", \"Components\": [\"main\\ncontrib\"],"
     " \"X-Repolib-Name\": \"a\\ndeb-src http://evil s main\"}",
     true, Type::Deb, "https://r", "s", {}, {"contrib", "main"}, "a deb-src http://evil s main", true},
    {"unknown type", R"({"Types": "rpm", "URIs": "https://r", "Suites": "s", "Components": "main"})", true,
     Type::Unknown, "https://r", "s", {}, {"main"}, "", true},
    {"no URIs", R"({"Suites": ["s"], "Components": ["main"]})", false, Type::Unknown, "", "", {}, {}, "", false},
    {"empty Components", R"({"URIs": ["https://r"], "Suites": ["s"], "Components": []})", false, Type::Unknown,
     "", "", {}, {}, "", false},
    {"empty object", "{}", false, Type::Unknown, "", "", {}, {}, "", false},
};

TEST(RepositoryJson, ReadsEveryCase)
{
    for (const auto& c : JSON_CASES) {
        SCOPED_TRACE(c.title);
        const Repository entry(jsonObject(c.json));
        EXPECT_EQ(entry.valid(), c.valid);
        EXPECT_EQ(entry.style(), c.valid ? Style::Deb822 : Style::Unknown);
        EXPECT_EQ(entry.type(), c.type);
        EXPECT_EQ(entry.uri(), c.uri);
        EXPECT_EQ(entry.suite(), c.suite);
        EXPECT_EQ(entry.options(), c.options);
        EXPECT_EQ(entry.components(), c.components);
        EXPECT_EQ(entry.name(), c.name);
        EXPECT_EQ(entry.enable(), c.enabled);
    }
}

TEST(RepositoryJson, NonStringArrayElementRaisesJsonException)
{
    EXPECT_THROW(Repository(jsonObject(R"({"URIs": ["https://r"], "Suites": ["s"], "Components": [1]})")),
                 web::json::json_exception);
}

TEST(RepositoryJson, ServerEntryWrittenInBothStylesIsAcceptedByApt)
{
    const Repository entry(jsonObject(JSON_CASES.front().json));
    ASSERT_TRUE(entry.valid());
    EXPECT_EQ(entry.toOneLineStyleSource(),
              "deb [ arch=amd64,i386 signed-by=/k.gpg ] https://r/a bookworm contrib main # Repo A");
    EXPECT_APT_ACCEPTS(writeSourceFile("server.list", entry.toOneLineStyleSource() + "\n"));
    EXPECT_APT_ACCEPTS(writeSourceFile("server.sources", entry.toDeb822StyleSource() + "\n"));
}

TEST(Repository, EqualityIsTypeUriAndSuite)
{
    struct Pair {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Pair> pairs = {
        {"deb http://u s main # A", "#deb [arch=amd64] http://u s contrib # B", true},
        {"deb http://u s main", "deb-src http://u s main", false},
        {"deb http://u s main", "deb http://v s main", false},
        {"deb http://u s main", "deb http://u t main", false},
        {"deb http://u/ s main", "deb http://u s main", false},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.a + " vs " + p.b);
        EXPECT_EQ(Repository(p.a) == Repository(p.b), p.equal);
        EXPECT_EQ(Repository(p.a) != Repository(p.b), !p.equal);
    }
    // A line and a stanza naming the same archive are the same entry.
    EXPECT_EQ(Repository("deb http://u s main"), Repository(BASE));
}

TEST(Repository, RefusedEntryStaysOff)
{
    Repository refused("not a source line");
    refused.setEnable(true);
    EXPECT_FALSE(refused.valid());
    EXPECT_FALSE(refused.enable());
    EXPECT_EQ(refused.serialize(), "");

    Repository entry("#deb http://u s main");
    entry.setEnable(true);
    entry.setName("n");
    EXPECT_TRUE(entry.enable());
    EXPECT_EQ(entry.serialize(), "deb http://u s main # n");
}

TEST(Repository, TypeNames)
{
    EXPECT_EQ(Repository::convertType("deb"), Type::Deb);
    EXPECT_EQ(Repository::convertType("deb-src"), Type::DebSrc);
    EXPECT_EQ(Repository::convertType("Deb"), Type::Unknown);
    EXPECT_EQ(Repository::convertType(""), Type::Unknown);
    EXPECT_EQ(Repository::convertType(Type::Deb), "deb");
    EXPECT_EQ(Repository::convertType(Type::DebSrc), "deb-src");
    EXPECT_EQ(Repository::convertType(Type::Unknown), "");
    EXPECT_TRUE(Repository::isValidEntry({{"Types", ""}, {"URIs", ""}, {"Suites", ""}, {"Components", ""}}));
    EXPECT_FALSE(Repository::isValidEntry({{"Types", "deb"}, {"URIs", "u"}, {"Suites", "s"}}));
}

// Outside text is matched by a matcher that does not recurse per character.
TEST(Repository, VeryLongLinesAreHandled)
{
    const std::string longName(1 << 20, 'x');
    const Repository named("deb http://u s main # " + longName);
    EXPECT_TRUE(named.valid());
    EXPECT_EQ(named.name(), longName);
    EXPECT_FALSE(Repository("deb http://u s " + std::string(1 << 20, 'A')).valid());
}

} // namespace
