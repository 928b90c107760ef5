/*
 * Tests the file helpers in utils: making temporary paths and directories, copying, changing
 * owners, listing files, reading and writing lines, plus the hostname, process id and product-name
 * helpers. Most tests run in the ScratchDir fixture, whose m_dir comes from
 * ms::test::ScratchDirTest. ScopedEnv swaps TMPDIR for one scope so that the fallback to /tmp can
 * be checked. The ownership tests skip unless they run as root on a machine that has the named
 * user and group.
 */
#include "foundation/utils.h"

#include "support/faulty_dir.h"
#include "support/sandbox.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Saves the prior value, if there is one, so the destructor can restore it or unset the
    // variable. Only the name pointer is stored, so the string it points to must outlive the
    // object.
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ScratchDir : public ms::test::ScratchDirTest {};

// Accepts only the 36-character form with dashes at 8, 13, 18 and 23, the digit 4 at index 14, and
// lowercase hex digits everywhere else; uppercase hex is rejected.
bool isUuidV4(const std::string& text)
{
    if (text.size() != 36 || text[14] != '4')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(text[i]))
            return false;
    }
    return true;
}

TEST(GenTempPath, FreshUuidBelowTemporaryDirectory)
{
    const fs::path first = utils::genTempPath();
    const fs::path second = utils::genTempPath();
    // Two calls must differ, and neither may create anything at its path.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(isUuidV4(first.filename().string())) << first;
    EXPECT_TRUE(isUuidV4(second.filename().string())) << second;
    EXPECT_FALSE(fs::exists(first));
}

TEST(GenTempPath, TmpdirThatIsNoDirectoryFallsBackToTmp)
{
    // One path is missing and the other names a file; neither is a directory, so /tmp must be used
    // without throwing.
    for (const std::string bad : {"/nonexistent/ms-tmp", "/etc/hostname"}) {
        ScopedEnv env("TMPDIR", bad);
        fs::path path;
        EXPECT_NO_THROW(path = utils::genTempPath()) << bad;
        EXPECT_EQ(path.parent_path(), fs::path("/tmp")) << bad;
    }
}

TEST(CreateTempDir, PrivateToOwnerWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        // The old umask is restored right after the call, so only createTempDir runs under the
        // test mask. With 0277, which clears owner write and execute, the result must still be
        // exactly 0700.
        const mode_t old = umask(mask);
        const auto dir = utils::createTempDir();
        umask(old);
        ASSERT_TRUE(dir.has_value());
        struct stat st {};
        ASSERT_EQ(lstat(dir->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "umask " << mask;
        EXPECT_EQ(dir->parent_path(), fs::temp_directory_path());
        fs::remove(*dir);
    }
}

TEST(CreateTempDir, TmpdirThatIsNoDirectoryFallsBackToTmp)
{
    ScopedEnv env("TMPDIR", "/nonexistent/ms-tmp");
    const auto dir = utils::createTempDir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->parent_path(), fs::path("/tmp"));
    EXPECT_TRUE(fs::is_directory(*dir));
    fs::remove(*dir);
}

// A failed mkdir must not take with it whatever already stood at the path.
TEST_F(ScratchDir, CreateTempDirLeavesWhatStandsAtItsPathAlone)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"empty directory", [](const fs::path& at) { fs::create_directory(at); }},
        {"directory with a file",
         [](const fs::path& at) {
             fs::create_directory(at);
             ms::test::writeText(at / "kept", "kept");
         }},
        {"file", [](const fs::path& at) { ms::test::writeText(at, "kept"); }},
        {"link to a directory", [this](const fs::path& at) { fs::create_directory_symlink(m_dir, at); }},
        {"dangling link", [](const fs::path& at) { fs::create_symlink("/nonexistent/ms", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = m_dir / "planted";
        fs::remove_all(at);
        c.plant(at);
        // Snapshot of m_dir before the failing call. describeDifference gives an empty string when
        // the tree has not changed.
        const auto before = ms::test::snapshotTree(m_dir.string());

        I18n failure;
        // The I18n object receives the failure text, which must name the path.
        EXPECT_FALSE(utils::createTempDirAt(at, &failure).has_value());
        EXPECT_NE(failure.str().find("Cannot create temporary directory " + at.string()), std::string::npos)
            << failure.str();
        EXPECT_EQ(ms::test::describeDifference(before, ms::test::snapshotTree(m_dir.string())), "");
        EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    }
    // A free path gets its private directory.
    const auto made = utils::createTempDirAt(m_dir / "fresh");
    ASSERT_TRUE(made.has_value());
    // owner_all is 0700.
    EXPECT_EQ(fs::status(*made).permissions(), fs::perms::owner_all);
}

TEST_F(ScratchDir, CopyFilesOverwritesAndCreatesTarget)
{
    ms::test::writeText(m_dir / "a.pem", "new a");
    ms::test::writeText(m_dir / "b.pem", "new b");
    const fs::path dest = m_dir / "out/deeper";
    fs::create_directories(dest);
    ms::test::writeText(dest / "a.pem", "old a, longer than the new one");

    // a.pem is copied over a longer old copy and must hold only the new text, so the target is
    // truncated.
    const auto [text, ok] = utils::copyFiles({m_dir / "a.pem", m_dir / "b.pem"}, dest);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "Files copied successful");
    EXPECT_EQ(ms::test::readText(dest / "a.pem"), "new a");
    EXPECT_EQ(ms::test::readText(dest / "b.pem"), "new b");

    // A missing two-level destination is created.
    const auto [text2, ok2] = utils::copyFiles({m_dir / "a.pem"}, m_dir / "fresh/dir");
    EXPECT_TRUE(ok2) << text2;
    EXPECT_EQ(ms::test::readText(m_dir / "fresh/dir/a.pem"), "new a");
}

TEST_F(ScratchDir, CopyFilesStopsAtMissingSource)
{
    ms::test::writeText(m_dir / "a", "a");
    ms::test::writeText(m_dir / "c", "c");
    const fs::path dest = m_dir / "out";
    // Sources are copied in order and the first failure stops the rest: a arrives, c does not, and
    // the message is the system text for ENOENT.
    const auto [text, ok] = utils::copyFiles({m_dir / "a", m_dir / "missing", m_dir / "c"}, dest);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(fs::exists(dest / "a"));
    EXPECT_FALSE(fs::exists(dest / "c"));
}

TEST_F(ScratchDir, CopyFilesReportsUncreatableTarget)
{
    ms::test::writeText(m_dir / "a", "a");
    ms::test::writeText(m_dir / "plain", "x");
    // plain is a file, so plain/sub cannot be created as a directory.
    const auto [text, ok] = utils::copyFiles({m_dir / "a"}, m_dir / "plain/sub");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text.rfind("Cannot create directory ", 0), 0u) << text;
}

class ChangeOwner : public ScratchDir {
protected:
    void SetUp() override
    {
        // Both skips come before ScratchDir::SetUp, so no scratch directory is made for a skipped
        // test.
        if (geteuid() != 0)
            GTEST_SKIP() << "changing owners needs root";
        if (!getpwnam("_apt") || !getgrnam("nogroup"))
            GTEST_SKIP() << "no _apt user or nogroup group on this machine";
        ScratchDir::SetUp();
        m_first = (m_dir / "first").string();
        m_second = (m_dir / "second").string();
        ms::test::writeText(m_first, "1");
        ms::test::writeText(m_second, "2");
        m_aptUid = getpwnam("_apt")->pw_uid;
        m_nogroupGid = getgrnam("nogroup")->gr_gid;
    }

    // Gives (-1, -1) cast to uid_t and gid_t when stat fails, a pair that the files made here do
    // not have.
    static std::pair<uid_t, gid_t> ownerOf(const std::string& path)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return {uid_t(-1), gid_t(-1)};
        return {st.st_uid, st.st_gid};
    }

    std::string m_first;
    std::string m_second;
    uid_t m_aptUid = 0;
    gid_t m_nogroupGid = 0;
};

TEST_F(ChangeOwner, GivesFilesToAptAndNogroup)
{
    EXPECT_TRUE(utils::changeOwner({m_first, m_second}, "_apt", "nogroup"));
    EXPECT_EQ(ownerOf(m_first), std::make_pair(m_aptUid, m_nogroupGid));
    EXPECT_EQ(ownerOf(m_second), std::make_pair(m_aptUid, m_nogroupGid));
}

TEST_F(ChangeOwner, RefusalsBeforeAnyFileIsTouched)
{
    const auto before = ownerOf(m_first);
    const struct {
        const char* label;
        std::vector<std::string> files;
        const char* user;
        const char* group;
    } cases[] = {
        {"empty list", {}, "_apt", "nogroup"},
        {"unknown user", {m_first}, "ms-no-such-user", "nogroup"},
        {"unknown group", {m_first}, "_apt", "ms-no-such-group"},
    };
    // An empty list, or a user or group name that does not resolve, must fail and leave the first
    // file's owner as it was.
    for (const auto& c : cases) {
        EXPECT_FALSE(utils::changeOwner(c.files, c.user, c.group)) << c.label;
        EXPECT_EQ(ownerOf(m_first), before) << c.label;
    }
}

TEST_F(ChangeOwner, MissingSecondFileLeavesFirstChanged)
{
    // Files are changed in order. first is changed, the missing file fails, and second keeps uid 0
    // because the call stops there.
    EXPECT_FALSE(utils::changeOwner({m_first, (m_dir / "missing").string(), m_second}, "_apt", "nogroup"));
    EXPECT_EQ(ownerOf(m_first), std::make_pair(m_aptUid, m_nogroupGid));
    EXPECT_EQ(ownerOf(m_second).first, 0u);
}

TEST_F(ScratchDir, GetFilesFindsRegularFilesAtAnyDepth)
{
    fs::create_directories(m_dir / "tree/a/b");
    fs::create_directories(m_dir / "elsewhere");
    ms::test::writeText(m_dir / "tree/top", "");
    ms::test::writeText(m_dir / "tree/a/mid", "");
    ms::test::writeText(m_dir / "tree/a/b/deep", "");
    ms::test::writeText(m_dir / "elsewhere/hidden", "");
    fs::create_symlink(m_dir / "tree/top", m_dir / "tree/a/link-to-file");
    fs::create_symlink(m_dir / "tree/nothing", m_dir / "tree/dangling");
    fs::create_directory_symlink(m_dir / "elsewhere", m_dir / "tree/link-to-dir");

    // Expected are regular files at every depth and a link to a file. The dangling link, and the
    // file reachable only through the directory link, are left out.
    auto files = utils::getFiles(m_dir / "tree");
    std::sort(files.begin(), files.end());
    const std::vector<fs::path> expected = {m_dir / "tree/a/b/deep", m_dir / "tree/a/link-to-file",
                                            m_dir / "tree/a/mid", m_dir / "tree/top"};
    EXPECT_EQ(files, expected);
}

TEST(GetFiles, MissingDirectoryGivesNothing)
{
    EXPECT_TRUE(utils::getFiles("/nonexistent/ms-dir").empty());
}

TEST_F(ScratchDir, ReadFileLinesAsGetlineYieldsThem)
{
    const struct {
        std::string content;
        Lines lines;
    } cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"", {}},
        {"\n\n", {"", ""}},
    };
    const std::string path = (m_dir / "in").string();
    for (const auto& c : cases) {
        ms::test::writeText(path, c.content);
        const auto [ok, lines] = utils::readFile(path);
        EXPECT_TRUE(ok);
        EXPECT_EQ(lines, c.lines) << c.content;
    }
    // What cannot be opened, or opens but cannot be read, is no file.
    fs::create_directory(m_dir / "directory");
    // A directory can be opened as a stream but fails to read, so it too gives false and no lines.
    for (const char* name : {"missing", "directory"}) {
        SCOPED_TRACE(name);
        const auto [ok, lines] = utils::readFile((m_dir / name).string());
        EXPECT_FALSE(ok);
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(ScratchDir, WriteFileEndsEveryLineAndTruncates)
{
    const std::string path = (m_dir / "out").string();
    ms::test::writeText(path, "previous content that is longer\n");
    // Each line gets its own newline, an empty list empties the file, and the longer old content
    // is truncated away.
    EXPECT_TRUE(utils::writeFile(path, {"a", "b"}));
    EXPECT_EQ(ms::test::readText(path), "a\nb\n");
    EXPECT_TRUE(utils::writeFile(path, {}));
    EXPECT_EQ(ms::test::readText(path), "");
    EXPECT_TRUE(utils::writeFile(path, {"", "x"}));
    EXPECT_EQ(ms::test::readText(path), "\nx\n");
}

TEST_F(ScratchDir, WriteFileReportsFailedOpenAndFailedWrite)
{
    // The missing parent directories are not created.
    EXPECT_FALSE(utils::writeFile((m_dir / "no/such/dir/file").string(), {"a"}));
    EXPECT_FALSE(fs::exists(m_dir / "no"));
    // /dev/full opens fine and fails every write with ENOSPC.
    ASSERT_TRUE(fs::exists("/dev/full"));
    // Writing lines to /dev/full fails, but an empty list writes nothing and so succeeds.
    EXPECT_FALSE(utils::writeFile("/dev/full", {"a", "b"}));
    EXPECT_TRUE(utils::writeFile("/dev/full", {}));
}

TEST(GetHostname, MatchesKernelHostName)
{
    std::ifstream kernel("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(kernel, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(utils::getHostname(), expected);
    if (ms::test::inSandbox()) {
        // Inside the sandbox the hostname is also checked against a fixed name.
        EXPECT_EQ(utils::getHostname(), "ms-sandbox.test");
    }
}

TEST(GetPidDir, IsTheProcessId)
{
    EXPECT_EQ(utils::getPidDir(), std::to_string(getpid()));
}

TEST(ProductName, EditionAndExecutionWords)
{
    const struct {
        std::string name;
        std::string edition;
        std::string execution;
    } cases[] = {
        {"MLabc def 1.0", "abc", "def"},
        {"MLserver\tstandard  12.0-rc1", "server", "standard"},
        {"XYabc def 1.0", "", ""},
        {"MLabc def", "", ""},
        {"ML abc def 1.0", "", ""},
        {"MLabc def 1.0 extra", "", ""},
        {"", "", ""},
        {"ML" + std::string(1024 * 1024, 'a') + " b c", std::string(1024 * 1024, 'a'), "b"},
    };
    for (const auto& c : cases) {
        // substr keeps failure messages short when the name is 1 MiB long.
        EXPECT_EQ(utils::getProductEdition(c.name), c.edition) << c.name.substr(0, 40);
        EXPECT_EQ(utils::getProductExecution(c.name), c.execution) << c.name.substr(0, 40);
    }
}

} // namespace
