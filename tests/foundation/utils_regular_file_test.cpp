// Opening a file to judge it and store what was judged: only a regular
// file is opened, nothing else standing at the path makes the open wait,
// and reading stops at the bound.
#include "foundation/regular_file.h"

#include "support/sandbox.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

class RegularFile : public ms::test::ScratchDirTest {};

TEST_F(RegularFile, OnlyARegularFileIsOpened)
{
    ms::test::writeText((m_dir / "file").string(), "content");
    fs::create_symlink(m_dir / "file", m_dir / "link");
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(m_dir / "dir");

    struct Case {
        const char* name;
        int error; // 0: opened
    };
    const Case cases[] = {
        {"file", 0}, {"link", ELOOP}, {"fifo", EINVAL}, {"dir", EINVAL}, {"missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int fd = utils::openRegularFile(m_dir / c.name);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(utils::readRest(fd, 1024), "content");
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        }
    }
}

// What is read is the file that was opened, whatever takes its path later.
TEST_F(RegularFile, ReadsTheOpenedFileUpToTheBound)
{
    const std::string content(100 * 1024, 'x');
    ms::test::writeText((m_dir / "file").string(), content);
    const int fd = utils::openRegularFile(m_dir / "file");
    ASSERT_GE(fd, 0);
    ms::test::writeText((m_dir / "other").string(), "other");
    fs::rename(m_dir / "other", m_dir / "file");

    EXPECT_EQ(utils::readRest(fd, content.size()), content);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    errno = 0;
    EXPECT_EQ(utils::readRest(fd, content.size() - 1), std::nullopt);
    EXPECT_EQ(errno, EFBIG);
    close(fd);
}

} // namespace
