// Reading and writing source entries: pure functions of their input, so
// these run outside the sandbox and without root.
#include "repository_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace repository_cases;

namespace {

TEST(RepositoryOneLine, ReadsAndWritesEveryCase)
{
    for (const auto& c : ONE_LINE_CASES) {
        SCOPED_TRACE("line: \"" + c.line + "\"");
        const Repository entry(c.line);
        EXPECT_EQ(entry.valid(), c.valid);
        EXPECT_EQ(entry.enable(), c.enabled);
        EXPECT_EQ(entry.type(), c.type);
        // Style is OneLine only for accepted lines; a refused line reports Unknown.
        EXPECT_EQ(entry.style(), c.valid ? Style::OneLine : Style::Unknown);
        EXPECT_EQ(entry.options(), c.options);
        EXPECT_EQ(entry.uri(), c.uri);
        EXPECT_EQ(entry.suite(), c.suite);
        EXPECT_EQ(entry.components(), c.components);
        EXPECT_EQ(entry.name(), c.name);
        // For a one-line entry serialize() gives the one-line text, and an empty string when the
        // line was refused.
        EXPECT_EQ(entry.serialize(), c.written);
        if (!c.valid)
            continue;

        // What was written reads back to the same entry.
        EXPECT_EQ(entry.toOneLineStyleSource(), c.written);
        const Repository back(entry.toOneLineStyleSource());
        EXPECT_TRUE(back.valid());
        // == compares only type, URI and suite, so the lines after it separately confirm that
        // options, components, enabled state and name survive the round trip.
        EXPECT_EQ(back, entry);
        EXPECT_EQ(back.options(), entry.options());
        EXPECT_EQ(back.components(), entry.components());
        EXPECT_EQ(back.enable(), entry.enable());
        EXPECT_EQ(back.name(), entry.name());
        EXPECT_EQ(back.toOneLineStyleSource(), c.written);
    }
}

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
        // serialize() follows the style the entry was read in, so for a stanza it equals the
        // deb822 text rather than the one-line form.
        EXPECT_EQ(entry.serialize(), c.deb822);
        EXPECT_EQ(entry.toOneLineStyleSource(), c.oneLine);
    }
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
    // Reading the written fields again yields no name, because X-Repolib-Name was never written.
    EXPECT_EQ(Repository(fields).name(), "");
}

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

// Unlike whole members of another kind, which are skipped, a non-string element inside an array
// makes construction throw.
TEST(RepositoryJson, NonStringArrayElementRaisesJsonException)
{
    EXPECT_THROW(Repository(jsonObject(R"({"URIs": ["https://r"], "Suites": ["s"], "Components": [1]})")),
                 web::json::json_exception);
}

// Name, options, components and enabled state do not count toward equality. The URI is compared as
// text, so a trailing "/" makes two entries differ.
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
    // setEnable(true) has no effect on a refused entry; it stays disabled and serializes to
    // nothing.
    refused.setEnable(true);
    EXPECT_FALSE(refused.valid());
    EXPECT_FALSE(refused.enable());
    EXPECT_EQ(refused.serialize(), "");

    Repository entry("#deb http://u s main");
    // On an accepted but disabled entry, setEnable and setName take effect: the "#" is dropped and
    // the name is written after " # ".
    entry.setEnable(true);
    entry.setName("n");
    EXPECT_TRUE(entry.enable());
    EXPECT_EQ(entry.serialize(), "deb http://u s main # n");
}

TEST(Repository, TypeNames)
{
    EXPECT_EQ(Repository::convertType("deb"), Type::Deb);
    EXPECT_EQ(Repository::convertType("deb-src"), Type::DebSrc);
    // Type names are matched case-sensitively, and Unknown converts to the empty string.
    EXPECT_EQ(Repository::convertType("Deb"), Type::Unknown);
    EXPECT_EQ(Repository::convertType(""), Type::Unknown);
    EXPECT_EQ(Repository::convertType(Type::Deb), "deb");
    EXPECT_EQ(Repository::convertType(Type::DebSrc), "deb-src");
    EXPECT_EQ(Repository::convertType(Type::Unknown), "");
    // isValidEntry checks only that the four keys are present, so empty values pass, while a map
    // lacking Components fails.
    EXPECT_TRUE(Repository::isValidEntry({{"Types", ""}, {"URIs", ""}, {"Suites", ""}, {"Components", ""}}));
    EXPECT_FALSE(Repository::isValidEntry({{"Types", "deb"}, {"URIs", "u"}, {"Suites", "s"}}));
}

// Outside text is matched by a matcher that does not recurse per character.
TEST(Repository, VeryLongLinesAreHandled)
{
    // 1 << 20 is 1048576 characters, enough to show the matcher copes with lines far longer than
    // any real source entry.
    const std::string longName(1 << 20, 'x');
    const Repository named("deb http://u s main # " + longName);
    EXPECT_TRUE(named.valid());
    EXPECT_EQ(named.name(), longName);
    // A component this long in capitals is refused, just as "Main" is.
    EXPECT_FALSE(Repository("deb http://u s " + std::string(1 << 20, 'A')).valid());
}

} // namespace
