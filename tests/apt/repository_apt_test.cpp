// What the entries write is read by the real apt-get.
#include "repository_cases.h"
#include "support/apt_check.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

using namespace repository_cases;

namespace {

// Writes lines as a ".list" or ".sources" file for apt to read.
std::string writeSourceFile(const std::string& name, const std::string& content)
{
    const std::string path = ms::test::makeTempDir("sources") + "/" + name;
    ms::test::writeText(path, content);
    return path;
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

TEST(RepositoryJson, ServerEntryWrittenInBothStylesIsAcceptedByApt)
{
    const Repository entry(jsonObject(JSON_CASES.front().json));
    ASSERT_TRUE(entry.valid());
    EXPECT_EQ(entry.toOneLineStyleSource(),
              "deb [ arch=amd64,i386 signed-by=/k.gpg ] https://r/a bookworm contrib main # Repo A");
    EXPECT_APT_ACCEPTS(writeSourceFile("server.list", entry.toOneLineStyleSource() + "\n"));
    EXPECT_APT_ACCEPTS(writeSourceFile("server.sources", entry.toDeb822StyleSource() + "\n"));
}

} // namespace
