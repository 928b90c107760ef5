/*
 * Exercises StagedFileSet, which writes each added content or copy to a staged file beside its
 * target and creates any missing directories on the way. commit then puts every staged file at its
 * target, and a set destroyed without a commit removes what it staged. Most tests take a
 * snapshotTree of the scratch directory before and after, so any leftover, hidden file or changed
 * mode shows as a difference. Each set is destroyed, often by closing a block, before the
 * directory is checked, because that removal runs only when the set is destroyed.
 */
#include "foundation/durable/staged_file_set.h"

#include "support/faulty_dir.h"
#include "support/sandbox.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using ms::test::readText;
using ms::test::snapshotTree;
using ms::test::writeText;

namespace {

class StagedFileSetTest : public ms::test::ScratchDirTest {
protected:
    // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, not the file
    // type, so a regular file created with 0644 compares equal to 0644u. A failed stat, for a
    // missing path for example, gives 0, which no expected mode here equals.
    static mode_t modeOf(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

// The block ends before the checks so the set's destructor has run. A count of two entries then
// shows that no staged file was left behind by either the commit or the destruction.
TEST_F(StagedFileSetTest, CommitReplacesAndCreatesEveryFileAndLeavesNothingHidden)
{
    writeText(at("old.pem"), "old certificate");
    {
        utils::StagedFileSet set;
        ASSERT_TRUE(set.add(at("old.pem"), "new certificate", 0644));
        ASSERT_TRUE(set.add(at("old-key.pem"), "new key", 0600));
        // Staged files wait beside their targets and change nothing yet.
        EXPECT_EQ(readText(at("old.pem")), "old certificate");
        // The key has no earlier file, so its absence shows that staging wrote only beside the
        // target.
        EXPECT_FALSE(fs::exists(at("old-key.pem")));
        ASSERT_TRUE(set.commit());
    }
    EXPECT_EQ(readText(at("old.pem")), "new certificate");
    EXPECT_EQ(readText(at("old-key.pem")), "new key");
    EXPECT_EQ(modeOf(at("old.pem")), 0644u);
    EXPECT_EQ(modeOf(at("old-key.pem")), 0600u);
    const auto tree = snapshotTree(m_dir);
    EXPECT_EQ(tree.size(), 2u) << ms::test::describeDifference({}, tree);
}

// A rename that fails part-way (here: a directory stands at the third
// target) puts back the file already replaced and removes the one created.
TEST_F(StagedFileSetTest, AFailedCommitLeavesEveryOldFileAndNoNewOne)
{
    writeText(at("a.pem"), "old a");
    // The old mode 0640 differs from the 0644 asked for the new file, so a put-back file must also
    // keep its own mode to match the snapshot.
    ASSERT_EQ(::chmod(at("a.pem").c_str(), 0640), 0);
    fs::create_directory(at("c.pem"));
    const auto before = snapshotTree(m_dir);

    utils::StagedFileSet set;
    ASSERT_TRUE(set.add(at("a.pem"), "new a", 0644));
    ASSERT_TRUE(set.add(at("b.pem"), "new b", 0644));
    // Staging the third file still succeeds. The directory in its way is met only when commit
    // renames.
    ASSERT_TRUE(set.add(at("c.pem"), "new c", 0644));
    std::string error;
    EXPECT_FALSE(set.commit(&error));
    // The error names the target whose rename failed.
    EXPECT_NE(error.find("c.pem"), std::string::npos) << error;
    EXPECT_EQ(ms::test::describeDifference(before, snapshotTree(m_dir)), "");
}

TEST_F(StagedFileSetTest, StagedFilesThatAreNeverCommittedAreRemoved)
{
    {
        utils::StagedFileSet set;
        ASSERT_TRUE(set.add(at("never.pem"), "content", 0644));
        // One staged path for each add that succeeded.
        EXPECT_EQ(set.stagedPaths().size(), 1u);
    }
    // An empty tree means the staged file is gone, not only that the target was never created.
    EXPECT_TRUE(snapshotTree(m_dir).empty());
}

// One page left: the first file fits, the second cannot be staged, and the
// directory ends as it was.
TEST_F(StagedFileSetTest, AFullDirectoryFailsTheStagingAndChangesNothing)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox's mount namespace";
    auto full = ms::test::FaultyDir::tmpfs(m_dir);
    ASSERT_TRUE(full.mounted());
    // The old certificate is written before the directory is filled, so it is part of the snapshot
    // that must survive.
    writeText(at("serial.pem"), "old certificate");
    ASSERT_TRUE(full.fill(1));
    const auto before = snapshotTree(m_dir);
    {
        utils::StagedFileSet set;
        ASSERT_TRUE(set.add(at("serial.pem"), std::string(100, 'c'), 0644));
        std::string error;
        EXPECT_FALSE(set.add(at("serial-key.pem"), std::string(100, 'k'), 0600, &error));
        EXPECT_NE(error.find("serial-key.pem"), std::string::npos) << error;
    }
    EXPECT_EQ(ms::test::describeDifference(before, snapshotTree(m_dir)), "");
}

// A target whose directory is missing gets it; the directory stays only
// when the set was committed.
TEST_F(StagedFileSetTest, MissingDirectoriesAreMadeAndRemovedAgainWithoutACommit)
{
    // The uncommitted pass must run first. The committed pass leaves repo behind, which would
    // spoil the emptiness check.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "never committed");
        {
            utils::StagedFileSet set;
            ASSERT_TRUE(set.add(at("repo/sub/a.crt"), "certificate", 0644));
            ASSERT_TRUE(set.add(at("repo/a.key"), "key", 0600));
            if (commit) {
                ASSERT_TRUE(set.commit());
            }
        }
        if (commit) {
            EXPECT_EQ(readText(at("repo/sub/a.crt")), "certificate");
            EXPECT_EQ(readText(at("repo/a.key")), "key");
        } else {
            EXPECT_TRUE(snapshotTree(m_dir).empty()) << ms::test::describeDifference({}, snapshotTree(m_dir));
        }
    }
}

TEST_F(StagedFileSetTest, CopiesAreByteForByteWhateverTheirSize)
{
    utils::StagedFileSet set;
    std::string big;
    // i * 7 cast to char gives a byte pattern that repeats every 256 bytes and includes zero
    // bytes, so a copy that stops at a NUL or drops a chunk shows as a mismatch.
    for (int i = 0; i < 300000; ++i)
        big.push_back(static_cast<char>(i * 7));
    // Covers the empty file, a single byte, a lone NUL, two bytes and 300000 bytes.
    const std::vector<std::string> contents{"", "x", std::string(1, '\0'), "ab", big};
    for (size_t i = 0; i < contents.size(); ++i) {
        writeText(at("source" + std::to_string(i)), contents[i]);
        ASSERT_TRUE(set.addCopy(at("copy" + std::to_string(i)), at("source" + std::to_string(i)), 0600));
    }
    ASSERT_TRUE(set.commit());
    for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(readText(at("copy" + std::to_string(i))), contents[i]) << "size " << contents[i].size();
        EXPECT_EQ(modeOf(at("copy" + std::to_string(i))), 0600u);
    }
}

// A copy from a descriptor the caller has read from is the whole file it
// opened, from its first byte, even once another file holds its path.
TEST_F(StagedFileSetTest, ACopyFromAnOpenFileIsThatFileWhole)
{
    const std::string content(200 * 1024, 'c');
    writeText(at("source"), content);
    const int fd = ::open(at("source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char first[100];
    // Reading 100 bytes moves the descriptor's offset, which the copy must not start from.
    ASSERT_EQ(::read(fd, first, sizeof first), static_cast<ssize_t>(sizeof first));
    writeText(at("other"), "other");
    // After the rename the path names a five-byte file, so copying by path would give "other".
    fs::rename(at("other"), at("source"));

    utils::StagedFileSet set;
    const bool staged = set.addCopy(at("copy"), fd, 0640);
    ::close(fd);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(set.commit());
    EXPECT_EQ(readText(at("copy")), content);
    EXPECT_EQ(modeOf(at("copy")), 0640u);
}

TEST_F(StagedFileSetTest, ACopyFromALinkIsRefused)
{
    writeText(at("real"), "secret");
    fs::create_symlink(at("real"), at("link"));
    utils::StagedFileSet set;
    // A symbolic link as the source is refused. Nothing is staged or written at the copy's path.
    EXPECT_FALSE(set.addCopy(at("copy"), at("link"), 0644));
    EXPECT_FALSE(fs::exists(at("copy")));
    EXPECT_EQ(set.stagedPaths().size(), 0u);
}

} // namespace
