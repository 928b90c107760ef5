// A file renamed over its target before its data reached the disk can be
// found empty after a power cut: the old key, certificate or configuration
// is gone and the new one never arrived. Every writer that renames a staged
// file into place must flush that file first, with all its content.
#include "foundation/durable/file_writer.h"
#include "foundation/durable/leftover_name.h"
#include "foundation/durable/staged_file_set.h"

#include "support/interpose/sync_recorder.h"
#include "support/sandbox.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace recorder = ms::test::sync_recorder;

namespace {

class DurableWrite : public ms::test::ScratchDirTest {};

TEST_F(DurableWrite, EveryWriterFlushesTheStagedFileBeforeRenamingIt)
{
    // Large enough to take several writes (and a copy several reads).
    const std::string large(200 * 1024 + 7, 'k');
    struct Case {
        const char* writer;
        std::function<bool()> write;
        std::vector<std::pair<std::string, std::string>> targets; // name, content
    };
    const std::vector<Case> cases = {
        {"writeFileAtomic", [&] { return utils::writeFileAtomic(at("config"), "port: 8443\n", 0644); },
         {{"config", "port: 8443\n"}}},
        {"writeFileAtomic over an old file",
         [&] {
             ms::test::writeText(at("key.pem"), "old key");
             return utils::writeFileAtomic(at("key.pem"), large, 0600);
         },
         {{"key.pem", large}}},
        {"stageFile and commitFile",
         [&] {
             const auto staged = utils::stageFile(at("cert.pem"), "certificate", 0644);
             return staged && utils::commitFile(*staged, at("cert.pem"));
         },
         {{"cert.pem", "certificate"}}},
        {"stageCopy and commitFile",
         [&] {
             ms::test::writeText(at("source"), large);
             const auto staged = utils::stageCopy(at("copy"), at("source"), 0644);
             return staged && utils::commitFile(*staged, at("copy"));
         },
         {{"copy", large}}},
        {"StagedFileSet",
         [&] {
             ms::test::writeText(at("1.pem"), "old certificate");
             ms::test::writeText(at("copied"), large);
             utils::StagedFileSet set;
             return set.add(at("1.pem"), "certificate", 0644) && set.add(at("1-key.pem"), "key", 0600) &&
                    set.addCopy(at("2.pem"), at("copied"), 0644) && set.commit();
         },
         {{"1.pem", "certificate"}, {"1-key.pem", "key"}, {"2.pem", large}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        recorder::start();
        const bool written = c.write();
        const std::vector<recorder::Rename> renames = recorder::stop();
        ASSERT_TRUE(written);
        for (const auto& [name, content] : c.targets) {
            EXPECT_EQ(ms::test::readText(at(name)), content) << name;
            bool renamedInto = false;
            for (const recorder::Rename& rename : renames) {
                if (rename.to != at(name))
                    continue;
                renamedInto = true;
                EXPECT_TRUE(rename.flushedWhole) << rename.from << " was renamed to " << name
                                                 << " before all of it was flushed";
            }
            // Without this the check above could pass by seeing nothing.
            EXPECT_TRUE(renamedInto) << "no rename into " << name << " was seen";
        }
    }
}

// A process killed between two renames of a set leaves its record, which
// the next process follows back to the old files: the record, and the
// directory entries of it and of the backups, must be on disk before the
// first rename, and the renames flushed before the record goes.
TEST_F(DurableWrite, AStagedSetIsOnDiskAsRecordedBeforeItsFirstRenameAndFlushesItsRenames)
{
    ms::test::writeText(at("1.pem"), "old certificate");
    recorder::start();
    utils::StagedFileSet set;
    const bool committed = set.add(at("1.pem"), "certificate", 0644) && set.add(at("1-key.pem"), "key", 0600) &&
                           set.commit();
    const std::vector<recorder::Rename> renames = recorder::stop();
    const std::vector<std::string> flushes = recorder::flushes();
    ASSERT_TRUE(committed);
    ASSERT_EQ(renames.size(), 2u);

    const auto isRecord = [](const std::string& path) {
        const auto name = utils::LeftoverName::parse(fs::path(path).filename().string());
        return name && name->kind == utils::LeftoverName::Kind::Record;
    };
    const auto firstRename = flushes.begin() + static_cast<std::ptrdiff_t>(renames.front().flushesBefore);
    const auto record = std::find_if(flushes.begin(), firstRename, isRecord);
    ASSERT_NE(record, firstRename) << "no record was flushed before the first rename";
    EXPECT_NE(std::find(record, firstRename, m_dir.string()), firstRename)
        << "the directory of the record and the backup was not flushed before the first rename";
    const auto afterLast = flushes.begin() + static_cast<std::ptrdiff_t>(renames.back().flushesBefore);
    EXPECT_NE(std::find(afterLast, flushes.end(), m_dir.string()), flushes.end())
        << "the directory of the targets was not flushed after the last rename";

    // The old copies go last, and for good: a power cut must not bring an
    // old key back beside the new certificate.
    const auto unlinks = recorder::unlinks();
    const auto isBackup = [](const recorder::Unlink& unlink) {
        const auto name = utils::LeftoverName::parse(fs::path(unlink.path).filename().string());
        return name && name->kind == utils::LeftoverName::Kind::Backup;
    };
    const auto backup = std::find_if(unlinks.rbegin(), unlinks.rend(), isBackup);
    ASSERT_NE(backup, unlinks.rend()) << "the old copy was not removed";
    const auto afterBackup = flushes.begin() + static_cast<std::ptrdiff_t>(backup->flushesBefore);
    EXPECT_NE(std::find(afterBackup, flushes.end(), m_dir.string()), flushes.end())
        << "the directory was not flushed after the old copy was removed";
}

} // namespace
