// The staged file set against faults of the calls that replace files: a
// process killed between two renames, a put-back that fails, a file system
// without hard links, a directory another process makes at the same time;
// and the recovery that a later process runs over what was left.
#include "foundation/leftover_name.h"
#include "foundation/staged_file_set.h"
#include "foundation/staged_record.h"
#include "foundation/staged_recovery.h"

#include "support/capture.h"
#include "support/faulty_dir.h"
#include "support/interpose/file_faults.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace faults = ms::test::file_faults;
using faults::RenameFault;
using ms::test::describeDifference;
using ms::test::readText;
using ms::test::snapshotTree;
using ms::test::writeText;
using utils::LeftoverName;
using utils::StagedFileSet;
using utils::StagedRecovery;

namespace {

const char* const DIR_ENV = "MS_TEST_STAGED_DIR";

class StagedRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A re-run works in its parent's directory.
        const char* inherited = std::getenv(DIR_ENV);
        m_dir = ms::test::isChild() && inherited ? inherited : ms::test::makeTempDir("ms-staged");
    }
    void TearDown() override
    {
        faults::disarm();
        if (ms::test::isChild())
            return;
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string at(const std::string& name) const { return m_dir + "/" + name; }
    std::vector<StagedRecovery::Area> areas() const { return {{m_dir, false}}; }

    // Two old files, one of them another user's with a narrow mode, and one
    // target that is new.
    void makeOldState() const
    {
        writeText(at("a.pem"), "old a");
        ASSERT_EQ(::chown(at("a.pem").c_str(), ms::test::nobodyUid(), ms::test::nobodyGid()), 0);
        ASSERT_EQ(::chmod(at("a.pem").c_str(), 0640), 0);
        writeText(at("c.pem"), "old c");
        ASSERT_EQ(::chmod(at("c.pem").c_str(), 0600), 0);
    }
    // The set every case commits: a replaced, b new, c replaced.
    bool commitNewState(std::string* error = nullptr) const
    {
        StagedFileSet set;
        return set.add(at("a.pem"), "new a", 0644) && set.add(at("b.pem"), "new b", 0644) &&
               set.add(at("c.pem"), "new c", 0600) && set.commit(error);
    }
    static std::vector<std::string> hiddenEntries(const ms::test::TreeSnapshot& tree)
    {
        std::vector<std::string> hidden;
        for (const auto& [name, entry] : tree) {
            if (fs::path(name).filename().string()[0] == '.')
                hidden.push_back(name);
        }
        return hidden;
    }
    // A record as its process leaves it when it is gone: written in full,
    // and no longer locked.
    static void leaveRecord(const std::string& dir, std::vector<utils::StagedRecord::Entry> entries)
    {
        utils::StagedRecord record;
        record.entries = std::move(entries);
        std::string error;
        ASSERT_TRUE(record.create({dir}, &error)) << error;
        record.release();
    }
    int runChild(const std::vector<std::string>& environment) const
    {
        std::vector<std::string> env{std::string(DIR_ENV) + "=" + m_dir};
        env.insert(env.end(), environment.begin(), environment.end());
        return ms::test::rerunInChildStatus({"", false, env});
    }

    std::string m_dir;
};

// The whole walk of the table of the library's users, on the set alone and
// with both kinds of backup: a process killed at each rename of a commit,
// or just after its last one, leaves what the next process turns back into
// the old files, modes and owners, with nothing hidden left.
class KilledCommit : public StagedRecoveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledCommit, TheNextProcessPutsBackEveryOldFile)
{
    const bool hardLinks = GetParam();
    if (ms::test::isChild()) {
        EXPECT_TRUE(commitNewState());
        return;
    }
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    makeOldState();
    const auto before = snapshotTree(m_dir);
    std::vector<std::string> noLinks;
    if (!hardLinks)
        noLinks.push_back(faults::failLinksEnvironment());

    unsigned kills = 0;
    for (unsigned k = 1;; ++k) {
        SCOPED_TRACE("killed at rename " + std::to_string(k));
        auto environment = noLinks;
        environment.push_back(faults::renameFaultEnvironment(RenameFault::KillBefore, k));
        const int status = runChild(environment);
        if (status != faults::KILLED) {
            ASSERT_EQ(status, 0);
            break;
        }
        ++kills;
        StagedRecovery::recover(areas());
        ASSERT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
    }
    EXPECT_EQ(kills, 3u);
    EXPECT_EQ(readText(at("b.pem")), "new b");
    EXPECT_TRUE(hiddenEntries(snapshotTree(m_dir)).empty());

    // Killed after the last rename, before the record went: all old or all
    // new is as good, and nothing hidden stays.
    const auto after = snapshotTree(m_dir);
    fs::remove(at("b.pem"));
    makeOldState();
    ASSERT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
    auto environment = noLinks;
    environment.push_back(faults::renameFaultEnvironment(RenameFault::KillAfter, 3));
    ASSERT_EQ(runChild(environment), faults::KILLED);
    StagedRecovery::recover(areas());
    const auto recovered = snapshotTree(m_dir);
    EXPECT_TRUE(describeDifference(before, recovered).empty() || describeDifference(after, recovered).empty())
        << describeDifference(before, recovered);
}

INSTANTIATE_TEST_SUITE_P(Backups, KilledCommit, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HardLinks" : "Copies"; });

// The first target is replaced, the second rename fails and so does every
// rename after it, the put-back of the first target included.
TEST_F(StagedRecoveryTest, APutBackThatFailsIsLoggedAndFinishedByTheNextRecovery)
{
    makeOldState();
    const auto before = snapshotTree(m_dir);
    const ms::test::LogCapture log;
    faults::armRename(RenameFault::FailFrom, 2);
    StagedFileSet set;
    ASSERT_TRUE(set.add(at("a.pem"), "new a", 0644));
    ASSERT_TRUE(set.add(at("c.pem"), "new c", 0600));
    EXPECT_FALSE(set.commit());
    EXPECT_FALSE(set.oldFilesRestored());
    faults::disarm();

    // The old copy waits where the Error line says, with the record that
    // leads the next recovery to it.
    EXPECT_EQ(readText(at("a.pem")), "new a");
    const std::string backup = at(LeftoverName::backup("a.pem"));
    EXPECT_EQ(readText(backup), "old a");
    EXPECT_NE(log.text().find("Cannot put back the old " + at("a.pem") + ": it is kept as " + backup),
              std::string::npos)
        << log.text();
    std::vector<std::string> records;
    for (const auto& name : hiddenEntries(snapshotTree(m_dir))) {
        const auto leftover = LeftoverName::parse(name);
        if (leftover && leftover->kind == LeftoverName::Kind::Record)
            records.push_back(name);
    }
    EXPECT_EQ(records.size(), 1u);

    // This process gave the record up: its own next recovery may take it.
    StagedRecovery::recover(areas());
    EXPECT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
    EXPECT_NE(log.text().find("Rolled back the interrupted change of process " + std::to_string(::getpid()) +
                              ": " + at("a.pem") + ", " + at("c.pem")),
              std::string::npos)
        << log.text();
}

// Every replace needs a backup; where no hard link can be made it is a copy
// that keeps the old file's mode and owner when it goes back.
TEST_F(StagedRecoveryTest, WithoutHardLinksReplacesWorkAndAFailedCommitPutsBackModesAndOwners)
{
    makeOldState();
    faults::failLinks(true);
    ASSERT_TRUE(commitNewState());
    EXPECT_EQ(readText(at("a.pem")), "new a");
    EXPECT_TRUE(hiddenEntries(snapshotTree(m_dir)).empty());

    fs::remove(at("b.pem"));
    makeOldState();
    const auto before = snapshotTree(m_dir);
    // b is in place when c fails: a goes back from its copy, b goes.
    faults::armRename(RenameFault::FailAt, 3);
    std::string error;
    EXPECT_FALSE(commitNewState(&error));
    EXPECT_NE(error.find("c.pem"), std::string::npos) << error;
    EXPECT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
}

// Another process makes the target's directory between the look and the
// mkdir: the set goes on, and does not remove a directory it did not make.
TEST_F(StagedRecoveryTest, ADirectoryAnotherProcessMadeMeanwhileIsUsedAndLeftInPlace)
{
    faults::raceMkdir(at("repo"));
    {
        StagedFileSet set;
        std::string error;
        ASSERT_TRUE(set.add(at("repo/a.crt"), "certificate", 0644, &error)) << error;
    }
    EXPECT_TRUE(fs::is_directory(at("repo")));
    EXPECT_TRUE(fs::is_empty(at("repo")));
}

// Leftovers of a process that is gone go; those of a live process, files
// that are no leftovers and, in a shared directory, other programs' files
// stay. Clearing also takes older names without an owner.
TEST_F(StagedRecoveryTest, OnlyLeftoversOfGoneProcessesAreRemoved)
{
    const std::string gone = std::to_string(ms::test::endedProcessId());
    ASSERT_NE(gone, "-1");
    const std::string self = std::to_string(::getpid());
    const std::string shared = at("apt");
    fs::create_directory(shared);
    const std::vector<std::string> goneFiles = {
        ".5-key.pem.tmp-" + gone + "-abcdef", ".5.pem.old-" + gone, ".5.pem.old-" + gone + ".1",
        "..5.pem.old-" + gone + ".tmp-" + gone + "-x1y2z3", "apt/.morvek-subscription.list.tmp-" + gone + "-abcdef",
        // Cut short while it was written: never acted on.
        ".morvek-subscription.commit-" + gone + "-0"};
    const std::vector<std::string> ownerless = {".key.pem.tmp-Ab3dEf"};
    const std::vector<std::string> staying = {".5-key.pem.tmp-" + self + "-abcdef", ".5.pem.old-1", "5.pem",
                                              ".5.pem", ".notes", "apt/.other.list.tmp-" + gone + "-abcdef"};
    for (const auto& list : {goneFiles, ownerless, staying}) {
        for (const auto& name : list)
            writeText(at(name), name == goneFiles.back() ? std::string("format=1\0owner=", 15) : "key");
    }
    // A record whose owner still holds it.
    const std::string held = at(".morvek-subscription.commit-" + gone + "-1");
    writeText(held, "");
    const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const std::vector<StagedRecovery::Area> areas{{m_dir, false}, {shared, true}};
    StagedRecovery::recover(areas);
    for (const auto& name : goneFiles)
        EXPECT_FALSE(fs::exists(at(name))) << name;
    for (const auto& list : {ownerless, staying}) {
        for (const auto& name : list)
            EXPECT_TRUE(fs::exists(at(name))) << name;
    }
    EXPECT_TRUE(fs::exists(held));

    StagedRecovery::removeLeftovers(areas);
    for (const auto& name : ownerless)
        EXPECT_FALSE(fs::exists(at(name))) << name;
    for (const auto& name : staying)
        EXPECT_TRUE(fs::exists(at(name))) << name;
    EXPECT_TRUE(fs::exists(held));
    ::close(lock);
}

// Clearing removes the targets anyway: a record of a process that is gone
// goes with its backup and staged file, without putting anything back.
TEST_F(StagedRecoveryTest, ClearingDropsARecordWithItsFilesAndPutsNothingBack)
{
    writeText(at("a.pem"), "new a");
    const std::string backup = at(LeftoverName::backup("a.pem"));
    writeText(backup, "old a");
    leaveRecord(m_dir, {{at("a.pem"), at(".a.pem.tmp-1-abcdef"), backup}});

    StagedRecovery::removeLeftovers(areas());
    EXPECT_EQ(readText(at("a.pem")), "new a");
    EXPECT_TRUE(hiddenEntries(snapshotTree(m_dir)).empty());
}

// A record is followed only where it names the library's own files: one
// that points elsewhere is reported and changes nothing.
TEST_F(StagedRecoveryTest, ARecordNamingFilesOutsideItsDirectoriesIsNotFollowed)
{
    const std::string outside = ms::test::makeTempDir("ms-outside");
    writeText(outside + "/passwd", "host file");
    writeText(outside + "/.passwd.old-1", "planted");
    leaveRecord(m_dir, {{outside + "/passwd", outside + "/.passwd.tmp-1-abcdef", outside + "/.passwd.old-1"}});
    const ms::test::LogCapture log;

    StagedRecovery::recover(areas());
    EXPECT_EQ(readText(outside + "/passwd"), "host file");
    EXPECT_EQ(readText(outside + "/.passwd.old-1"), "planted");
    EXPECT_EQ(hiddenEntries(snapshotTree(m_dir)).size(), 1u);
    EXPECT_NE(log.text().find("it names files outside the library's directories"), std::string::npos) << log.text();
    std::error_code ignored;
    fs::remove_all(outside, ignored);
}

} // namespace
