// The staged file set against faults of the calls that replace files: a
// process killed between two renames, a put-back that fails, a file system
// without hard links, a directory another process makes at the same time;
// and the recovery that a later process runs over what was left.
#include "foundation/config.h"
#include "foundation/durable/content_digest.h"
#include "foundation/durable/leftover_name.h"
#include "foundation/durable/record_text.h"
#include "foundation/durable/staged_file_set.h"
#include "foundation/durable/staged_record.h"
#include "foundation/durable/staged_recovery.h"
#include "foundation/singleton.h"

#include "support/capture.h"
#include "support/faulty_dir.h"
#include "support/forked.h"
#include "support/interpose/file_faults.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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
    std::vector<StagedRecovery::Area> areas() const { return {{m_dir, false, {}}}; }

    // The bytes of a record of the given owner, naming targets in the
    // directory by name, with what each staged file held and whether the
    // target had an old file (then backed up beside it).
    struct Target {
        std::string name;
        std::string staged;
        bool hadOldFile;
    };
    std::string recordText(const std::vector<Target>& targets, pid_t owner) const
    {
        utils::StagedRecord record;
        record.owner = owner;
        for (const auto& target : targets) {
            utils::StagedRecord::Entry entry;
            entry.dir = record.addDirectory(m_dir);
            entry.target = target.name;
            entry.staged = "." + target.name + ".tmp-" + std::to_string(owner) + "-abcdef";
            if (target.hadOldFile)
                entry.backup = "." + target.name + ".old-" + std::to_string(owner);
            utils::ContentDigest digest;
            digest.update(target.staged.data(), target.staged.size());
            entry.fingerprint = digest.finish();
            record.entries.push_back(entry);
        }
        return utils::RecordText::serialize(record);
    }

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
    // Each target by its path, its staged file and backup beside it, and
    // what the staged file held.
    struct Planned {
        std::string target;
        std::string staged;
        std::string backup;
        std::string content;
    };
    static void leaveRecord(const std::vector<Planned>& planned)
    {
        utils::StagedRecord record;
        for (const auto& p : planned) {
            utils::StagedRecord::Entry entry;
            entry.dir = record.addDirectory(fs::path(p.target).parent_path());
            entry.target = fs::path(p.target).filename().string();
            entry.staged = fs::path(p.staged).filename().string();
            entry.backup = p.backup.empty() ? std::string() : fs::path(p.backup).filename().string();
            utils::ContentDigest digest;
            digest.update(p.content.data(), p.content.size());
            entry.fingerprint = digest.finish();
            record.entries.push_back(entry);
        }
        std::string error;
        ASSERT_TRUE(record.create(&error)) << error;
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
// or just after its last one, or at any other call that changes the
// directory, leaves what the next process turns back into the old files,
// modes and owners, with nothing hidden left.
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

    // Killed at each of its other calls that change the directory too: each
    // file made, written, linked or copied, each mode and owner set (in
    // forked copies: the change needs no fresh load). Past its last rename,
    // with the record gone, the change is made and stands.
    const auto visible = [](ms::test::TreeSnapshot tree) {
        for (const auto& name : hiddenEntries(tree))
            tree.erase(name);
        return tree;
    };
    unsigned calls = 0;
    for (unsigned k = 1;; ++k) {
        SCOPED_TRACE("killed at call " + std::to_string(k));
        fs::remove(at("b.pem"));
        makeOldState();
        const int status = ms::test::runForked([&] {
            faults::watch({m_dir});
            faults::failLinks(!hardLinks);
            faults::arm(faults::Fault::KillBefore, k, faults::ANY);
            return commitNewState() ? 0 : 1;
        });
        if (status != faults::KILLED) {
            ASSERT_EQ(status, 0);
            break;
        }
        ++calls;
        const auto interrupted = snapshotTree(m_dir);
        const bool recorded = std::any_of(interrupted.begin(), interrupted.end(), [](const auto& entry) {
            const auto name = LeftoverName::parse(entry.first);
            return name && name->kind == LeftoverName::Kind::Record;
        });
        StagedRecovery::recover(areas());
        const auto settled = snapshotTree(m_dir);
        const bool made = !recorded && describeDifference(after, visible(interrupted)).empty();
        ASSERT_EQ(describeDifference(made ? after : before, settled), "");
        ASSERT_TRUE(hiddenEntries(settled).empty());
    }
    // Three files made, written and renamed, two backed up, a record.
    EXPECT_GT(calls, 15u);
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
// that keeps the old file's mode and owner when it goes back. The copy is
// written under its own name, so it needs no rename without replacing
// either, which such file systems often lack too.
class WithoutHardLinks : public StagedRecoveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutHardLinks, ReplacesWorkAndAFailedCommitPutsBackModesAndOwners)
{
    makeOldState();
    faults::failLinks(true);
    faults::failNoReplaceRenames(GetParam());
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

INSTANTIATE_TEST_SUITE_P(Renames, WithoutHardLinks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NorNoReplaceRenames" : "NoReplaceRenamesWork"; });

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

// Under the change lock no change is under way anywhere, so a leftover is
// settled whatever process id its name carries: that of a process that is
// gone, of this very process, of one that holds a reused id (pid 1 is always
// alive), and ids of six and seven digits up to the kernel's largest. Names
// whose number no process id can be, files that are no leftovers and, in a
// shared directory, other programs' files stay; so does everything of the
// owner of a record a process still holds (an older version at work).
// Clearing also takes older names without an owner.
TEST_F(StagedRecoveryTest, EveryLeftoverGoesWhateverProcessIdItsNameCarries)
{
    const std::string gone = std::to_string(ms::test::endedProcessId());
    ASSERT_NE(gone, "-1");
    const std::string self = std::to_string(::getpid());
    const std::string shared = at("apt");
    fs::create_directory(shared);
    const std::vector<std::string> leftovers = {
        ".5-key.pem.tmp-" + gone + "-abcdef", ".5.pem.old-" + gone, ".5.pem.old-" + gone + ".1",
        "..5.pem.old-" + gone + ".tmp-" + gone + "-x1y2z3", ".5-key.pem.tmp-" + self + "-abcdef", ".6.pem.old-1",
        ".6.pem.old-123456-0", ".7-key.pem.tmp-4194304-abcdef", ".7.pem.old-999999.2",
        "apt/.morvek-subscription.list.tmp-" + gone + "-abcdef", "apt/.morvek-subscription.list.old-1",
        // Cut short while they were written: never acted on.
        ".morvek-subscription.commit-" + gone + "-0", ".morvek-subscription.commit-4194304-3"};
    const std::vector<std::string> ownerless = {".key.pem.tmp-Ab3dEf"};
    const std::vector<std::string> staying = {"5.pem",
                                              ".5.pem",
                                              ".notes",
                                              ".cert.pem.old-20240101",
                                              ".cert.pem.old-4194305",
                                              ".cert.pem.old-0",
                                              ".cert.pem.old-0123",
                                              ".cert.pem.tmp-4194305-abcdef",
                                              ".morvek-subscription.commit-4194305-0",
                                              "apt/.other.list.tmp-" + gone + "-abcdef",
                                              "apt/.sources.list.old-1"};
    for (const auto& list : {leftovers, ownerless, staying}) {
        for (const auto& name : list)
            writeText(at(name), name.find("commit") != std::string::npos ? std::string("format=2\0owner=", 15)
                                                                        : "key");
    }
    // A record whose owner still holds it, and that owner's backup.
    const std::string held = at(".morvek-subscription.commit-4000000-1");
    writeText(held, "");
    writeText(at(".8.pem.old-4000000"), "old 8");
    const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    const std::vector<StagedRecovery::Area> areas{{m_dir, false, {}}, {shared, true, {"morvek-subscription.list"}}};
    StagedRecovery::recover(areas);
    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(at(name))) << name;
    for (const auto& list : {ownerless, staying}) {
        for (const auto& name : list)
            EXPECT_TRUE(fs::exists(at(name))) << name;
    }
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(at(".8.pem.old-4000000")));

    StagedRecovery::removeLeftovers(areas);
    for (const auto& name : ownerless)
        EXPECT_FALSE(fs::exists(at(name))) << name;
    for (const auto& name : staying)
        EXPECT_TRUE(fs::exists(at(name))) << name;
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(at(".8.pem.old-4000000")));
    ::close(lock);
}

// A record its owner was killed while writing (no end mark) was never acted
// on: nothing was renamed yet. It goes with what was staged and backed up,
// quietly, and nothing is "rolled back".
TEST_F(StagedRecoveryTest, ARecordCutShortWhileItWasWrittenWasNeverActedOn)
{
    makeOldState();
    const auto before = snapshotTree(m_dir);
    const std::string full = recordText({{"a.pem", "new a", true}, {"b.pem", "new b", false}}, 4000002);
    for (const std::size_t cut : {std::size_t{0}, std::size_t{9}, full.size() / 2, full.size() - 4, full.size() - 1}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(full.size()) + " bytes");
        writeText(at(".a.pem.tmp-4000002-abcdef"), "new a");
        writeText(at(".b.pem.tmp-4000002-abcdef"), "new b");
        ASSERT_EQ(::link(at("a.pem").c_str(), at(".a.pem.old-4000002").c_str()), 0);
        writeText(at(".morvek-subscription.commit-4000002-0"), full.substr(0, cut));
        const ms::test::LogCapture log;
        StagedRecovery::recover(areas());
        EXPECT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
        EXPECT_EQ(log.text().find("Rolled back"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    }
}

// A put-back that fails in the recovery keeps the record and every file it
// names, the old copy above all, through the leftover pass that follows:
// the next recovery puts the old file back.
TEST_F(StagedRecoveryTest, APutBackThatFailsInTheRecoveryKeepsTheOldCopyForTheNextOne)
{
    makeOldState();
    const auto before = snapshotTree(m_dir);
    // Killed right after its first rename: a.pem is new, its old copy waits.
    const pid_t child = ms::test::startForked([this] {
        faults::armRename(RenameFault::KillAfter, 1);
        return commitNewState() ? 0 : 1;
    });
    ASSERT_EQ(ms::test::waitForked(child), faults::KILLED);
    ASSERT_EQ(readText(at("a.pem")), "new a");
    const std::string backup = at(".a.pem.old-" + std::to_string(child));

    const ms::test::LogCapture log;
    faults::armRename(RenameFault::FailFrom, 1);
    StagedRecovery::recover(areas());
    faults::disarm();
    EXPECT_NE(log.text().find("Cannot put back the old " + at("a.pem") + ": it is kept as " + backup),
              std::string::npos)
        << log.text();
    // The old copy, and the record that leads to it.
    EXPECT_EQ(readText(backup), "old a");
    const auto kept = hiddenEntries(snapshotTree(m_dir));
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [](const std::string& name) {
                                const auto leftover = LeftoverName::parse(fs::path(name).filename().string());
                                return leftover && leftover->kind == LeftoverName::Kind::Record;
                            }),
              1);

    StagedRecovery::recover(areas());
    EXPECT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
}

// The old copy goes back only while the target still holds the file the
// interrupted change staged for it, judged by its content: a later change
// (or a repair by hand) stands, and the old copy goes with a Warning. A
// missing old copy counts as put back only when the target no longer holds
// the staged file; otherwise it is an Error and the record stays.
TEST_F(StagedRecoveryTest, AnOldCopyGoesBackOnlyWhileTheTargetHoldsTheStagedFile)
{
    const struct {
        const char* name;
        const char* target;  // what a.pem holds when the recovery runs (nullptr: nothing)
        bool backup;         // the old copy is there
        bool hadOldFile;     // the change replaced an old file (or made a new one)
        const char* after;   // what a.pem holds after it (nullptr: nothing)
        bool recordStays;
        const char* logged;
    } cases[] = {
        {"target holds the staged file", "new a", true, true, "old a", false, "Rolled back"},
        {"a later change stands", "later a", true, true, "later a", false, "a later change replaced it"},
        {"put back already", "old a", false, true, "old a", false, "Rolled back"},
        {"old copy lost", "new a", false, true, "new a", true, "its copy"},
        {"new file in place", "new a", false, false, nullptr, false, "Rolled back"},
        {"new file replaced by a later change", "later a", false, false, "later a", false, "Rolled back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(m_dir, ignored))
            fs::remove_all(entry.path(), ignored);
        if (c.target != nullptr)
            writeText(at("a.pem"), c.target);
        if (c.backup)
            writeText(at(".a.pem.old-4000003"), "old a");
        const std::string record = ".morvek-subscription.commit-4000003-0";
        writeText(at(record), recordText({{"a.pem", "new a", c.hadOldFile}}, 4000003));
        const ms::test::LogCapture log;
        StagedRecovery::recover(areas());
        if (c.after != nullptr)
            EXPECT_EQ(readText(at("a.pem")), c.after);
        else
            EXPECT_FALSE(fs::exists(at("a.pem")));
        EXPECT_EQ(fs::exists(at(record)), c.recordStays);
        EXPECT_EQ(hiddenEntries(snapshotTree(m_dir)).size(), c.recordStays ? 1u : 0u);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

// A change an older version of the library left half done, recorded in the
// first format (whole paths, the staged file known by its inode alone).
TEST_F(StagedRecoveryTest, ARecordOfTheFirstFormatIsStillUndone)
{
    writeText(at("a.pem"), "new a");
    writeText(at(".a.pem.old-4000004"), "old a");
    struct stat staged {};
    ASSERT_EQ(::stat(at("a.pem").c_str(), &staged), 0);
    std::string text;
    for (const std::string& field :
         {std::string("format=1"), std::string("owner=4000004"), "target=" + at("a.pem"),
          "staged=" + at(".a.pem.tmp-4000004-abcdef"), "backup=" + at(".a.pem.old-4000004"),
          "inode=" + std::to_string(staged.st_dev) + ":" + std::to_string(staged.st_ino), std::string("end")})
        text += field + std::string(1, '\0');
    writeText(at(".morvek-subscription.commit-4000004-0"), text);
    StagedRecovery::recover(areas());
    EXPECT_EQ(readText(at("a.pem")), "old a");
    EXPECT_TRUE(hiddenEntries(snapshotTree(m_dir)).empty());
}

// Clearing removes the targets anyway: a record of a process that is gone
// goes with its backup and staged file, without putting anything back.
TEST_F(StagedRecoveryTest, ClearingDropsARecordWithItsFilesAndPutsNothingBack)
{
    writeText(at("a.pem"), "new a");
    const std::string backup = at(LeftoverName::backup("a.pem"));
    writeText(backup, "old a");
    leaveRecord({{at("a.pem"), at(".a.pem.tmp-1-abcdef"), backup, "new a"}});

    StagedRecovery::removeLeftovers(areas());
    EXPECT_EQ(readText(at("a.pem")), "new a");
    EXPECT_TRUE(hiddenEntries(snapshotTree(m_dir)).empty());
}

// What recovery reads must not steer it: a record that names files outside
// the library's directories (or below one, through a link), another
// program's file in a shared directory, a FIFO, a file larger than any
// record, a link, a directory, another format or bytes that do not parse.
// None hangs the recovery or makes it act; each is logged once and set aside
// under a name that is no record, with its owner's leftovers, until clearing
// removes them (a link without following it).
class HostileRecord : public StagedRecoveryTest {
protected:
    static constexpr const char* OWNER = "4000005";
    std::string shared() const { return at("apt"); }
    std::string outside() const { return at("outside"); }
    std::string recordName() const { return std::string(".morvek-subscription.commit-") + OWNER + "-0"; }
    std::vector<StagedRecovery::Area> hostileAreas() const
    {
        return {{m_dir, false, {}}, {shared(), true, {"morvek-subscription.list"}}};
    }
    // A record naming target (a name) in dir, written at the record's name.
    void plant(const std::string& dir, const std::string& target) const
    {
        utils::StagedRecord record;
        record.owner = static_cast<pid_t>(std::stoi(OWNER));
        utils::StagedRecord::Entry entry;
        entry.dir = record.addDirectory(dir);
        entry.target = target;
        entry.staged = "." + target + ".tmp-" + OWNER + "-abcdef";
        entry.backup = "." + target + ".old-" + OWNER;
        utils::ContentDigest digest;
        digest.update("new", 3);
        entry.fingerprint = digest.finish();
        record.entries.push_back(entry);
        writeText(at(recordName()), utils::RecordText::serialize(record));
    }
};

TEST_F(HostileRecord, IsNeitherFollowedNorLeftInTheWay)
{
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* why;
    } rows[] = {
        {"names files outside",
         [this] { plant(outside(), "passwd"); },
         "it names files outside the library's directories"},
        {"reaches below a directory through a link",
         [this] {
             fs::create_directory_symlink(outside(), at("sub"));
             plant(at("sub"), "passwd");
         },
         "it names files outside the library's directories"},
        {"names another program's file in a shared directory",
         [this] { plant(shared(), "debian.sources"); },
         "it names files outside the library's directories"},
        {"a FIFO",
         [this] { ASSERT_EQ(::mkfifo(at(recordName()).c_str(), 0600), 0); },
         "it is not a regular file"},
        {"larger than any record",
         [this] {
             writeText(at(recordName()), "format=2");
             ASSERT_EQ(::truncate(at(recordName()).c_str(),
                                  static_cast<off_t>(utils::RecordText::maxSize() + 1)),
                       0);
         },
         "it is larger than any record"},
        {"a link to a record",
         [this] {
             plant(m_dir, "a.pem");
             fs::rename(at(recordName()), outside() + "/record");
             fs::create_symlink(outside() + "/record", at(recordName()));
         },
         "it cannot be opened"},
        {"a directory", [this] { fs::create_directory(at(recordName())); },
         "it is not a regular file"},
        {"another format",
         [this] {
             static const char text[] = "format=3\0owner=4000005\0end\0";
             writeText(at(recordName()), std::string(text, sizeof text - 1));
         },
         "it is a record of another format (3)"},
        {"does not parse",
         [this] {
             static const char text[] = "format=2\0owner=4000005\0garbage\0end\0";
             writeText(at(recordName()), std::string(text, sizeof text - 1));
         },
         "it cannot be parsed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(m_dir, ignored))
            fs::remove_all(entry.path(), ignored);
        fs::create_directory(shared());
        fs::create_directory(outside());
        // What the record would put back or remove, were it followed.
        for (const std::string& dir : {outside(), shared(), m_dir}) {
            writeText(dir + "/passwd", "host file");
            writeText(dir + "/debian.sources", "host file");
            writeText(dir + "/a.pem", "new");
            writeText(dir + "/.passwd.old-" + OWNER, "planted");
            writeText(dir + "/.debian.sources.old-" + OWNER, "planted");
        }
        writeText(at(std::string(".a.pem.old-") + OWNER), "old a");
        row.plant();
        const auto before = snapshotTree(outside());
        const ms::test::LogCapture log;

        // In a process of its own, with a bound: a FIFO must not hang it.
        const auto areas = hostileAreas();
        ASSERT_EQ(ms::test::runForked(
                      [&areas] {
                          StagedRecovery::recover(areas);
                          return 0;
                      },
                      20000),
                  0);
        EXPECT_EQ(describeDifference(before, snapshotTree(outside())), "");
        EXPECT_EQ(readText(at("apt/debian.sources")), "host file");
        EXPECT_EQ(readText(at("a.pem")), "new");
        const std::string aside = at(std::string(".morvek-subscription.refused-") + OWNER + "-0");
        EXPECT_FALSE(fs::exists(fs::symlink_status(at(recordName()))));
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        const std::string line = "Ignored " + at(recordName()) + ": " + row.why;
        EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
        // The owner's old copies are kept, and it is not logged again.
        StagedRecovery::recover(areas);
        EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << log.text();
        EXPECT_EQ(readText(at(std::string(".a.pem.old-") + OWNER)), "old a");

        StagedRecovery::removeLeftovers(areas);
        EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
        EXPECT_FALSE(fs::exists(at(std::string(".a.pem.old-") + OWNER)));
        EXPECT_EQ(describeDifference(before, snapshotTree(outside())), "");
    }
}

// A host program running set-user-id root (its real user not root) undoes
// what a killed change left, as root does; one without root changes
// nothing, and says nothing about it.
TEST_F(StagedRecoveryTest, ASetUserIdRootHostRecoversAndOneWithoutRootLeavesItQuietly)
{
    const std::string dir = "/etc/pki/entitlement";
    fs::create_directories(dir);
    writeText(dir + "/5.pem", "old 5");
    writeText(dir + "/5-key.pem", "old key 5");
    const auto before = snapshotTree(dir);
    ASSERT_EQ(ms::test::runForked([&dir] {
                  faults::armRename(RenameFault::KillAfter, 1);
                  StagedFileSet set;
                  return set.add(dir + "/5-key.pem", "new key 5", 0600) && set.add(dir + "/5.pem", "new 5", 0644) &&
                                 set.commit()
                             ? 0
                             : 1;
              }),
              faults::KILLED);
    const auto killed = snapshotTree(dir);
    ASSERT_NE(describeDifference(before, killed), "");

    const ms::test::LogCapture log;
    const uid_t nobody = static_cast<uid_t>(ms::test::nobodyUid());
    const gid_t nogroup = static_cast<gid_t>(ms::test::nobodyGid());
    EXPECT_EQ(ms::test::runForked([&] {
                  if (::setresgid(nogroup, nogroup, nogroup) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
                      return 2;
                  StagedRecovery::recoverLibrary();
                  return 0;
              }),
              0);
    EXPECT_EQ(describeDifference(killed, snapshotTree(dir)), "");
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();

    EXPECT_EQ(ms::test::runForked([&] {
                  if (::setresuid(nobody, 0, 0) != 0)
                      return 2;
                  StagedRecovery::recoverLibrary();
                  return 0;
              }),
              0);
    EXPECT_EQ(describeDifference(before, snapshotTree(dir)), "");
}

// A certificate directory the host configured in another spelling of the
// same path (a trailing "/", a "." in it): a change killed between its
// renames there is undone all the same by the recovery at the next load.
TEST_F(StagedRecoveryTest, AKilledChangeInAConfiguredDirectoryIsUndoneWhateverItsSpelling)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    Config* config = Singleton<Config>::instance();
    const std::string saved = config->entitlementCertDir();
    for (const std::string& configured : {m_dir, m_dir + "/", m_dir + "/./"}) {
        SCOPED_TRACE("configured as " + configured);
        config->setEntitlementCertDir(configured);
        writeText(at("5.pem"), "old 5");
        writeText(at("5-key.pem"), "old key 5");
        const auto before = snapshotTree(m_dir);
        // As EntitlementManager::savePair joins the configured directory.
        const fs::path dir(configured);
        ASSERT_EQ(ms::test::runForked([&dir] {
                      faults::armRename(RenameFault::KillAfter, 1);
                      StagedFileSet set;
                      return set.add(dir / "5-key.pem", "new key 5", 0600) && set.add(dir / "5.pem", "new 5", 0644) &&
                                     set.commit()
                                 ? 0
                                 : 1;
                  }),
                  faults::KILLED);
        StagedRecovery::recoverLibrary();
        EXPECT_EQ(describeDifference(before, snapshotTree(m_dir)), "");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    config->setEntitlementCertDir(saved);
}


// A save of the configuration killed before its rename leaves its hidden
// file beside the old one; the recovery at the next load removes it, and
// the old file stays as it was.
TEST_F(StagedRecoveryTest, AConfigurationSaveKilledPartWayLeavesNoHiddenFile)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    const fs::path path(Config::CONFIG_PATH);
    const std::string dir = path.parent_path().string();
    fs::create_directories(dir);
    writeText(path.string(), "server:\n  port: 8443\n");
    const auto before = snapshotTree(dir);
    ASSERT_EQ(ms::test::runForked([&path] {
                  Config config(path.string());
                  faults::armRename(RenameFault::KillBefore, 1);
                  return config.setPort(9443) && config.save(nullptr) ? 0 : 1;
              }),
              faults::KILLED);
    const auto killed = snapshotTree(dir);
    ASSERT_TRUE(std::any_of(killed.begin(), killed.end(), [](const auto& entry) { return entry.first[0] == '.'; }))
        << "the kill left no hidden file: " << describeDifference(before, killed);

    StagedRecovery::recoverLibrary();
    const auto after = snapshotTree(dir);
    ASSERT_EQ(after.count("common.yaml"), 1u);
    EXPECT_EQ(after.at("common.yaml"), before.at("common.yaml"));
    for (const auto& [name, entry] : after) {
        EXPECT_NE(name[0], '.') << name << " is left";
        // A backup the save made before it was killed is the old file.
        if (name != "common.yaml") {
            EXPECT_EQ(entry.content, before.at("common.yaml").content) << name;
        }
    }
}

} // namespace
