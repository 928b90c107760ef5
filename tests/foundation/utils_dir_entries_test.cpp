/*
 * Tests how utils::entryExists and utils::listDirectory separate "nothing there" from "cannot
 * tell", using a directory that holds a file, a subdirectory, a link to the file and a dangling
 * link. The error code must be cleared whenever the answer is known, and set only when the lookup
 * itself is blocked, as in a parent directory that cannot be searched.
 */
#include "foundation/dir_entries.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class DirEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = ms::test::makeTempDir("dir-entries");
        ms::test::writeText(m_dir + "/file", "x");
        fs::create_directory(m_dir + "/sub");
        fs::create_symlink(m_dir + "/file", m_dir + "/link");
        fs::create_symlink(m_dir + "/gone", m_dir + "/dangling");
    }

    std::string m_dir;
};

TEST_F(DirEntries, ExistsTellsNothingFromCannotTell)
{
    struct Case {
        std::string path;
        bool followLinks;
        bool exists;
    };
    const std::vector<Case> cases = {
        {m_dir + "/file", true, true},
        {m_dir + "/sub", true, true},
        {m_dir + "/link", true, true},
        {m_dir + "/missing", true, false},
        {m_dir + "/file/below", true, false}, // ENOTDIR is "nothing there"
        {m_dir + "/dangling", true, false},
        {m_dir + "/dangling", false, true},
        {m_dir + "/missing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.followLinks ? " (following links)" : " (the link itself)"));
        // ec starts as io_error, so the check below shows entryExists clearing it rather than just
        // leaving it alone.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(utils::entryExists(c.path, ec, c.followLinks), c.exists);
        EXPECT_FALSE(ec) << ec.message();
    }
}

// A directory the caller may not search hides whether anything is in it:
// that is an error, not "missing".
TEST_F(DirEntries, UnsearchableParentIsAnError)
{
    // The parent run builds closed with a file inside, then reruns this test in a child as the
    // nobody user and group, passing the path through the environment. Only the child branch makes
    // the checks.
    if (!ms::test::isChild()) {
        const std::string closed = m_dir + "/closed";
        fs::create_directory(closed);
        ms::test::writeText(closed + "/inside", "x");
        ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
        // m_dir is opened to 0755 so nobody can reach closed, and the denial comes from closed
        // alone.
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        EXPECT_TRUE(ms::test::rerunInChild({"", false, {"MS_CLOSED_DIR=" + closed}, ms::test::nobodyUid(),
                                            ms::test::nobodyGid()}));
        return;
    }
    const std::string closed = std::getenv("MS_CLOSED_DIR");
    std::error_code ec;
    EXPECT_FALSE(utils::entryExists(closed + "/inside", ec));
    EXPECT_EQ(ec, std::errc::permission_denied);
    const auto entries = utils::listDirectory(closed, ec);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(ec, std::errc::permission_denied);
}

TEST_F(DirEntries, ListingGivesTheEntriesOrAnErrorCode)
{
    std::error_code ec = std::make_error_code(std::errc::io_error);
    std::vector<std::string> names;
    for (const auto& entry : utils::listDirectory(m_dir, ec))
        names.push_back(entry.path().filename().string());
    EXPECT_FALSE(ec);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "file", "link", "sub"}));

    EXPECT_TRUE(utils::listDirectory(m_dir + "/missing", ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(utils::listDirectory(m_dir + "/file", ec).empty());
    EXPECT_EQ(ec, std::errc::not_a_directory);
    // An empty directory gives no entries and a cleared code, unlike the two failures above it.
    EXPECT_TRUE(utils::listDirectory(m_dir + "/sub", ec).empty());
    EXPECT_FALSE(ec);
}

} // namespace
