#pragma once

#include "foundation/durable/area.h"
#include "foundation/durable/content_digest.h"
#include "foundation/i18n.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace utils {

// What a staged file set is about to do to its targets, written down
// before its first rename and kept until its last one is durable, so that
// the change of a process killed in between can be undone by the next
// process of the library (StagedRecovery). It is a hidden file (see
// LeftoverName) in one of the targets' directories, preferably one the set
// did not have to make. Its owner holds an exclusive flock(2) on it while it
// is at work, which keeps older versions of the library, which know no
// change lock, away from it.
//
// Every target is a direct child of its directory; the record names the
// directories once and each target, staged file and backup by its name in
// its directory, so that recovery acts through a descriptor of the
// directory and never follows a link below it. The staged file is also
// recorded by its size and SHA-256: that is how recovery tells whether a
// target still holds the file this change put there.
class StagedRecord {
public:
    struct Entry {
        std::size_t dir = 0;   // index into dirs
        std::string target;    // names in that directory
        std::string staged;
        std::string backup;    // empty: nothing stood at target
        // What the staged file holds; missing only in records of the first
        // format, which knew the device and inode alone.
        std::optional<Fingerprint> fingerprint;
        dev_t device = 0;
        ino_t inode = 0;
        // The backup's own device and inode: a target that holds the very
        // same file has been put back already.
        dev_t backupDevice = 0;
        ino_t backupInode = 0;
    };

    // What recovery found under a record's name.
    enum class Reading {
        Taken,      // read in full, locked: this record object holds it
        Gone,       // removed or replaced meanwhile
        Held,       // a process (of an older version) is still at work on it
        Unreadable, // a read failed: tried again later
        CutShort,   // its owner was killed while writing it: never acted on
        Refused,    // not a record recovery may follow (why says so)
    };

    StagedRecord() = default;
    // Gives up the lock, if held, and leaves the file.
    ~StagedRecord();
    StagedRecord(StagedRecord&& other) noexcept;
    StagedRecord& operator=(StagedRecord&& other) noexcept;
    StagedRecord(const StagedRecord&) = delete;
    StagedRecord& operator=(const StagedRecord&) = delete;

    // The index of dir in dirs, added when missing.
    std::size_t addDirectory(const std::filesystem::path& dir);
    std::filesystem::path targetPath(const Entry& entry) const { return dirs[entry.dir] / entry.target; }
    std::filesystem::path stagedPath(const Entry& entry) const { return dirs[entry.dir] / entry.staged; }
    std::filesystem::path backupPath(const Entry& entry) const;

    // Writes the record as a new file, owned by this process and locked, in
    // the first directory that can take it, and makes it durable together
    // with the backups and the directories made for the targets. On failure
    // nothing is left.
    bool create(std::string* error);

    // Opens, locks and reads the record name in the directory open at
    // dirFd (dir is its path), without following a link and without
    // waiting on a FIFO. Taken: *record holds it. Refused: *why says why.
    static Reading take(int dirFd, const std::filesystem::path& dir, const std::string& name,
                        StagedRecord* record, I18n* why);
    // Whether recovery may act on what it names: every directory one of
    // areas, every target a name the area admits, every staged file and
    // backup named for its target, every made directory one of those or
    // above one. *why says what is not so.
    bool admittedBy(const std::vector<Area>& areas, I18n* why) const;

    // The targets, for a log line.
    std::string targetList() const;

    // After the last rename: makes the renames durable, removes the record,
    // then the backups, and makes that durable too.
    void finish();
    // Puts back every old file while its target still holds the file this
    // change staged, removes every target that had none, and every staged
    // file, whichever renames were made, and makes that durable. A target
    // that a later change replaced keeps that change's file (a Warning says
    // so) and its old copy goes. A put-back that fails, or an old copy that
    // is missing while the target still holds the staged file, is logged
    // at Error and answers false; the old copy then stays.
    bool undo() const;
    // Removes the directories made for the targets that are empty again,
    // then the record, then the directory it was in if it was made too.
    void remove();
    // Gives up the lock and leaves the record for a later process.
    void release();
    // Deletes the staged files and backups without putting anything back:
    // for clearing, which removes the targets anyway.
    void dropFiles() const;
    // The record's own path.
    std::filesystem::path path() const { return m_dir / m_name; }

    pid_t owner = 0;
    std::vector<std::filesystem::path> dirs;
    std::vector<Entry> entries;
    // Outermost first.
    std::vector<std::filesystem::path> madeDirs;

private:
    bool createIn(const std::filesystem::path& dir, const std::string& text, std::string* error);
    void close();

    std::filesystem::path m_dir;
    std::string m_name;
    int m_fd = -1;
};

} // namespace utils
