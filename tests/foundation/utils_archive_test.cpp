/*
 * Exercises utils::extractArchive on gzip tar archives that each test builds with writeArchive,
 * checking both the returned (message, ok) pair and what ends up on disk. The ExtractArchive
 * fixture gives every test a fresh temporary root with an absent target dest, an outside directory
 * holding one file secret that reads "original", and an archive path. It also records the root's
 * mode so tests can show it never changes. Refusal tests rebuild this state before each case, and
 * expectOutsideUntouched confirms secret still holds its text, is still a regular file and is the
 * only name in outside. The size and count tests pin the limit constants with static_asserts and
 * probe each bound at its exact figure and one above it.
 */
#include "foundation/utils.h"

#include "foundation/logger.h"

#include "support/archive_builder.h"
#include "support/sandbox.h"
#include "support/timing.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ms::test::archive::dir;
using ms::test::archive::Entry;
using ms::test::archive::file;
using ms::test::archive::filled;
using ms::test::archive::hardlink;
using ms::test::archive::node;
using ms::test::archive::symlink;
using ms::test::archive::writeArchive;

// Returns the mode of the path itself rather than of a link's target, since lstat does not follow
// links. It returns 0 when lstat fails, so a missing path matches no real mode. Callers mask with
// 07777 to compare permission bits only.
mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

class ExtractArchive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only outside and its file are created here. dest is left absent so tests can check
        // whether extractArchive creates it, or leaves it uncreated on failure.
        m_root = ms::test::makeTempDir("ms-archive");
        m_dest = m_root / "dest";
        m_outside = m_root / "outside";
        fs::create_directories(m_outside);
        m_secret = m_outside / "secret";
        ms::test::writeText(m_secret, "original");
        m_archive = m_root / "input.tar.gz";
        // Taken after the subdirectories exist, so it is the baseline that the refusal loop
        // restores before each case and compares after it.
        m_rootMode = modeOf(m_root);
    }

    void TearDown() override
    {
        std::error_code ignored;
        // Errors are ignored so that a partly built or unremovable tree never fails a test during
        // cleanup.
        fs::remove_all(m_root, ignored);
    }

    void expectOutsideUntouched() const
    {
        EXPECT_EQ(ms::test::readText(m_secret), "original");
        // Uses symlink_status rather than status, so a secret that was replaced by a link counts
        // as touched even when the link's target reads "original".
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_secret)));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_outside))
            names.push_back(entry.path().filename().string());
        // Any extra name, such as a planted file, makes this listing differ from the single entry
        // secret.
        EXPECT_EQ(names, std::vector<std::string>{"secret"});
    }

    fs::path m_root;
    fs::path m_dest;
    fs::path m_outside;
    fs::path m_secret;
    fs::path m_archive;
    mode_t m_rootMode = 0;
};

TEST_F(ExtractArchive, MissingArchiveFailsWithoutCreatingTarget)
{
    // The message must name the archive path as given, and dest must still be absent, so the check
    // for the archive comes before any directory is made.
    const auto [message, ok] = utils::extractArchive(m_root / "none.tar.gz", m_dest);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.original(), (m_root / "none.tar.gz").string() + " does not exist");
    EXPECT_FALSE(fs::exists(m_dest));
}

TEST_F(ExtractArchive, UnpacksTreeWithStoredPermissionsIntoNewTarget)
{
    writeArchive(m_archive, {
                                dir("etc", 0750),
                                file("etc/empty", 0600, ""),
                                file("etc/key.pem", 0640, "KEY DATA\n"),
                                file("top.txt", 0644, "top"),
                            });
    // The target sits two levels below a missing directory, so extractArchive must create the
    // whole chain. Each stored mode is compared after masking with 07777.
    const fs::path dest = m_dest / "deeper";
    const auto [message, ok] = utils::extractArchive(m_archive, dest);
    ASSERT_TRUE(ok) << message.original();
    EXPECT_EQ(message.original(), "Successfully extracted");

    EXPECT_TRUE(fs::is_directory(dest / "etc"));
    EXPECT_EQ(modeOf(dest / "etc") & 07777, 0750u);
    EXPECT_TRUE(fs::is_regular_file(dest / "etc/empty"));
    EXPECT_EQ(fs::file_size(dest / "etc/empty"), 0u);
    EXPECT_EQ(modeOf(dest / "etc/empty") & 07777, 0600u);
    EXPECT_EQ(ms::test::readText(dest / "etc/key.pem"), "KEY DATA\n");
    EXPECT_EQ(modeOf(dest / "etc/key.pem") & 07777, 0640u);
    EXPECT_EQ(ms::test::readText(dest / "top.txt"), "top");
}

// The smallest contents come out byte for byte: no byte lost, added or
// replaced by a zero, whatever the byte (NUL, high bit, line ends).
TEST_F(ExtractArchive, FilesOfZeroOneAndTwoBytesComeOutByteForByte)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one-letter", "x"},
        {"one-high-byte", "\xff"},
        {"one-newline", "\n"},
        {"one-nul", std::string(1, '\0')},
        {"two-letters", "ab"},
        {"two-crlf", "\r\n"},
        {"two-nul-then-byte", std::string("\0\x01", 2)},
        {"two-byte-then-nul", std::string("z\0", 2)},
    };
    std::vector<Entry> entries;
    for (const auto& [name, content] : files)
        entries.push_back(file(name, 0644, content));
    writeArchive(m_archive, entries);

    const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
    ASSERT_TRUE(ok) << message.original();
    for (const auto& [name, content] : files) {
        // Checking symlink_status keeps a link that points at matching content from passing as the
        // file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_dest / name))) << name;
        EXPECT_EQ(ms::test::readText(m_dest / name), content) << name;
    }
}

TEST_F(ExtractArchive, DropsSetIdBitsAndStoredOwners)
{
    // Each entry carries setuid, setgid or sticky bits, and two also pass 4321 as a stored owner.
    // The expected modes keep only the low nine bits (03775 becomes 0775, 06755 becomes 0755,
    // 01644 becomes 0644), and the file must belong to the running effective user.
    writeArchive(m_archive, {
                                dir("bin", 03775, 4321),
                                file("bin/tool", 06755, "#!/bin/sh\n", 4321),
                                file("sticky", 01644, "x"),
                            });
    const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
    ASSERT_TRUE(ok) << message.original();
    EXPECT_EQ(modeOf(m_dest / "bin") & 07777, 0775u);
    EXPECT_EQ(modeOf(m_dest / "bin/tool") & 07777, 0755u);
    EXPECT_EQ(modeOf(m_dest / "sticky") & 07777, 0644u);
    struct stat st {};
    ASSERT_EQ(stat((m_dest / "bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Each kind of entry that could reach outside the target, or plant
// something other than plain data, is refused. Links are followed by an
// entry that would write through them, so a refusal that only logged and
// went on would be seen changing the outside file.
TEST_F(ExtractArchive, RefusesEveryUnsafeEntryKind)
{
    struct Case {
        const char* label;
        std::vector<Entry> entries;
    };
    const std::string secret = m_secret.string();
    // A hard link that also carries data. Its content is set by hand because hardlink gives it
    // none, and were the link made, that data would land in secret.
    Entry dataLink = hardlink("evil", secret);
    dataLink.content = "pwned";
    const std::vector<Case> cases = {
        {"symbolic link", {symlink("evil", m_outside.string()), file("evil/secret", 0644, "pwned")}},
        {"relative symbolic link", {symlink("evil", "../outside"), file("evil/secret", 0644, "pwned")}},
        {"hard link", {hardlink("evil", secret), file("evil", 0644, "")}},
        {"hard link with data", {dataLink}},
        {"character device", {node("evil", AE_IFCHR, makedev(1, 3))}},
        {"block device", {node("evil", AE_IFBLK, makedev(7, 0))}},
        {"fifo", {node("evil", AE_IFIFO)}},
        {"absolute name", {file(secret, 0644, "pwned")}},
        {"absolute new name", {file((m_outside / "planted").string(), 0644, "pwned")}},
        {"dot-dot name", {file("../outside/secret", 0644, "pwned")}},
        {"inner dot-dot name", {file("a/../../outside/planted", 0644, "pwned")}},
        {"dot-dot directory", {dir("..", 0777)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ignored;
        // Every case starts from the same state: no target, no archive, no planted file, secret
        // rewritten and the root's permission bits put back. Damage from one case therefore cannot
        // hide, or cause, a failure in the next.
        fs::remove_all(m_dest, ignored);
        fs::remove(m_archive, ignored);
        fs::remove(m_outside / "planted", ignored);
        ms::test::writeText(m_secret, "original");
        // The dot-dot directory entry is aimed at m_root itself, so its mode is reset here and
        // compared again after extraction.
        fs::permissions(m_root, static_cast<fs::perms>(m_rootMode & 07777), ignored);
        writeArchive(m_archive, c.entries);

        const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
        EXPECT_FALSE(ok);
        // Using rfind at position 0 tests that the message starts with the prefix.
        EXPECT_EQ(message.original().rfind("Error writing file ", 0), 0u) << message.original();
        expectOutsideUntouched();
        EXPECT_EQ(modeOf(m_root), m_rootMode);
        // symlink_status is used so that a refused link left behind dangling still counts as
        // present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_dest / "evil")));
    }
}

TEST_F(ExtractArchive, RefusalIsLoggedAndEarlierEntriesStay)
{
    // Syslog only inside the sandbox, whose /dev/log is captured.
    const bool sandboxed = ms::test::inSandbox();
    // m_isSyslog is a static flag, so it is switched off again right after the call to keep later
    // tests from logging to syslog.
    Logger::m_isSyslog = sandboxed;
    writeArchive(m_archive, {file("good", 0644, "kept"), symlink("evil", "/etc")});
    const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
    Logger::m_isSyslog = false;
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.original(),
              "Error writing file " + fs::canonical(m_dest).string() + "/evil: symbolic links are not allowed");
    if (sandboxed) {
        // waitForSyslog gives an empty string when the expected line never arrives.
        EXPECT_NE(ms::test::waitForSyslog("Refused archive entry evil of " + m_archive.string()), "");
    }
    // The entry written before the refusal stays in place; nothing already extracted is rolled
    // back.
    EXPECT_EQ(ms::test::readText(m_dest / "good"), "kept");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dest / "evil")));
}

TEST_F(ExtractArchive, NeverWritesThroughLinksAlreadyInTarget)
{
    fs::create_directories(m_dest);
    // Before extraction, sub leads into outside and file points at secret.
    fs::create_directory_symlink(m_outside, m_dest / "sub");
    fs::create_symlink(m_secret, m_dest / "file");

    writeArchive(m_archive, {file("sub/secret", 0644, "pwned")});
    // sub/secret would be written through the directory link, so this extraction must fail.
    auto result = utils::extractArchive(m_archive, m_dest);
    EXPECT_FALSE(result.second);
    expectOutsideUntouched();

    // A link in the final place is replaced, not followed.
    writeArchive(m_archive, {file("file", 0644, "inside")});
    result = utils::extractArchive(m_archive, m_dest);
    expectOutsideUntouched();
    // Either answer is accepted here as long as secret is untouched. If the call succeeded, file
    // must now be a regular file holding the new text.
    if (result.second) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_dest / "file")));
        EXPECT_EQ(ms::test::readText(m_dest / "file"), "inside");
    }
}

TEST_F(ExtractArchive, TargetBelowALinkedDirectoryStillWorks)
{
    fs::create_directories(m_root / "real");
    fs::create_directory_symlink(m_root / "real", m_root / "alias");
    writeArchive(m_archive, {dir("dir", 0755), file("dir/file", 0644, "data")});
    // The target's parent is a link to real, and the data must appear under real. A link above the
    // target is accepted, even though links inside the target are refused.
    const auto [message, ok] = utils::extractArchive(m_archive, m_root / "alias" / "dest");
    ASSERT_TRUE(ok) << message.original();
    EXPECT_EQ(ms::test::readText(m_root / "real/dest/dir/file"), "data");
}

TEST_F(ExtractArchive, DotEntryKeepsPrivateTargetMode)
{
    fs::create_directories(m_dest);
    // dest is set to 0700 first. The "./" entry, stored as 0777, must not widen that mode, while
    // files inside it still unpack.
    fs::permissions(m_dest, fs::perms::owner_all, fs::perm_options::replace);
    writeArchive(m_archive, {dir("./", 0777), file("./key.pem", 0600, "secret")});
    const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
    ASSERT_TRUE(ok) << message.original();
    EXPECT_EQ(modeOf(m_dest) & 07777, 0700u);
    EXPECT_EQ(ms::test::readText(m_dest / "key.pem"), "secret");
}

TEST_F(ExtractArchive, DamagedArchivesFail)
{
    // Incompressible content, so that cutting the compressed file in half
    // cuts into the entry's data.
    std::mt19937 random(42);
    // 256 KiB of bytes from a fixed seed, so every run builds the same archive.
    std::string noise(256 * 1024, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    writeArchive(m_archive, {file("noise.bin", 0644, noise)});
    // Halving the file cuts off gzip or tar data. Which error prefix appears depends on where the
    // cut falls, so either one is accepted.
    fs::resize_file(m_archive, fs::file_size(m_archive) / 2);

    auto [message, ok] = utils::extractArchive(m_archive, m_dest);
    EXPECT_FALSE(ok);
    const std::string text = message.original();
    EXPECT_TRUE(text.rfind("Error reading archive ", 0) == 0 || text.rfind("Error reading file data ", 0) == 0)
        << text;

    // Text that is no archive at all; only failure is checked, not the message.
    ms::test::writeText(m_archive, "this is not an archive at all");
    std::tie(message, ok) = utils::extractArchive(m_archive, m_dest);
    EXPECT_FALSE(ok);
}

// Both bounds hold exactly at their figures: a file of 1 MiB and 64 MiB in
// all are unpacked, one byte more is refused like any unsafe entry.
TEST_F(ExtractArchive, SizeBoundsPerFileAndInAll)
{
    constexpr std::size_t MiB = 1024 * 1024;
    static_assert(utils::ARCHIVE_MEMBER_LIMIT == MiB && utils::ARCHIVE_TOTAL_LIMIT == 64 * MiB);
    // Builds count entries of exactly 1 MiB each plus, when last is nonzero, one more entry of
    // last bytes. many(64, 0) totals 64 MiB; many(64, 1) is one byte over the total while no
    // single file exceeds the per-file bound.
    auto many = [](std::size_t count, std::size_t last) {
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back(filled("part" + std::to_string(i) + ".pem", MiB));
        if (last > 0)
            entries.push_back(filled("last.pem", last));
        return entries;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string refusal; // empty: unpacked
    };
    const std::vector<Case> cases = {
        {"one file at the bound", {filled("a.pem", MiB)}, ""},
        {"one file a byte above", {file("a.pem", 0644, "x"), filled("b.pem", MiB + 1)},
         "b.pem: files larger than 1048576 bytes are not allowed"},
        {"a huge file", {filled("b.pem", 96 * MiB)}, "b.pem: files larger than 1048576 bytes are not allowed"},
        {"all files at the bound", many(64, 0), ""},
        {"all files a byte above", many(64, 1),
         "last.pem: archives that unpack to more than 67108864 bytes are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(m_dest, ignored);
        writeArchive(m_archive, c.entries);
        const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
        if (c.refusal.empty()) {
            EXPECT_TRUE(ok) << message.original();
            // filler is the byte count given to filled. In the many(64, 0) case the last entry is
            // part63.pem.
            EXPECT_EQ(fs::file_size(m_dest / c.entries.back().name), c.entries.back().filler);
        } else {
            EXPECT_FALSE(ok);
            // Each refusal text starts with the entry name, and the part before ':' is used to
            // name the file that must not exist.
            EXPECT_EQ(message.original(), "Error writing file " + fs::canonical(m_dest).string() + "/" + c.refusal);
            // The refused file itself never got a byte.
            EXPECT_FALSE(fs::exists(m_dest / fs::path(c.refusal.substr(0, c.refusal.find(':')))));
        }
    }
}

// The member count holds exactly at its figure: that many members are
// unpacked, one more is refused like any unsafe entry, and either answer
// comes quickly, as does one for a small archive of very many members.
// The figure takes the certificate and key of 5,000 entitlements with the
// chain, the identity and their directories, as the README says.
TEST_F(ExtractArchive, MemberCountBound)
{
    static_assert(utils::ARCHIVE_ENTITLEMENT_CAPACITY == 5000 && utils::ARCHIVE_COUNT_LIMIT == 10064);
    const std::string limit = std::to_string(utils::ARCHIVE_COUNT_LIMIT);
    // One directory entry plus count-1 empty files, so count is the total number of members. For
    // count 10064 the files run from 1.pem to 10063.pem.
    const auto members = [](std::size_t count) {
        std::vector<Entry> entries{dir("certs", 0755)};
        for (std::size_t i = 1; i < count; ++i)
            entries.push_back(file("certs/" + std::to_string(i) + ".pem", 0644, ""));
        return entries;
    };
    struct Case {
        const char* name;
        std::size_t count;
        std::string refusal; // empty: unpacked
    };
    // Because certs is member 1, certs/10064.pem is member 10065, the first one over the limit and
    // the one named in the refusal.
    const std::string refusal = "certs/" + limit + ".pem: archives of more than " + limit + " members are not allowed";
    const std::vector<Case> cases = {
        {"at the bound", utils::ARCHIVE_COUNT_LIMIT, ""},
        {"one above", utils::ARCHIVE_COUNT_LIMIT + 1, refusal},
        {"far above", 100000, refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(m_dest, ignored);
        writeArchive(m_archive, members(c.count));
        const auto start = std::chrono::steady_clock::now();
        const auto [message, ok] = utils::extractArchive(m_archive, m_dest);
        // The 100000-member case must be answered within the same bound as the others, which is 10
        // seconds times ms::test::TIME_SCALE.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * ms::test::TIME_SCALE));
        std::size_t unpacked = 0;
        // Counts names in certs using error codes, so a missing certs directory counts as zero
        // instead of throwing.
        for (auto it = fs::directory_iterator(m_dest / "certs", ignored); !ignored && it != fs::directory_iterator();
             it.increment(ignored))
            ++unpacked;
        if (c.refusal.empty()) {
            EXPECT_TRUE(ok) << message.original();
            // certs itself is not among its own entries, so a full unpack lists count-1 files.
            EXPECT_EQ(unpacked, c.count - 1);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(message.original(), "Error writing file " + fs::canonical(m_dest).string() + "/" + c.refusal);
            // Up to the bound and not one member more.
            EXPECT_EQ(unpacked, utils::ARCHIVE_COUNT_LIMIT - 1);
            EXPECT_FALSE(fs::exists(m_dest / ("certs/" + limit + ".pem")));
        }
    }
}

TEST_F(ExtractArchive, UncreatableTargetFails)
{
    writeArchive(m_archive, {file("a", 0644, "x")});
    // m_secret is a regular file, so no directory can be created below it. The message prefix is
    // checked, and outside must be unchanged.
    const auto [message, ok] = utils::extractArchive(m_archive, m_secret / "dest");
    EXPECT_FALSE(ok);
    EXPECT_EQ(message.original().rfind("Failed to create directory ", 0), 0u) << message.original();
    expectOutsideUntouched();
}

} // namespace
