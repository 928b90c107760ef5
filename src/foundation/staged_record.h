#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace utils {

// What a staged file set is about to do to its targets, written down
// before its first rename and kept until its last one is durable, so that
// the change of a process killed in between can be undone by the next
// process of the library (StagedRecovery). It is a hidden file (see
// LeftoverName) beside the set's targets: in the first target's directory,
// or the next one's when that has no room left. Its owner holds an
// exclusive flock(2) on it from before it is complete until it is
// removed: a record that another process can lock belongs to a process
// that is gone, or that gave it up after it could not undo its change.
class StagedRecord {
public:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path staged;
        std::filesystem::path backup; // empty: nothing stood at target
        // The staged file itself: a target that had no old file is removed
        // again only while it is still this file.
        dev_t device = 0;
        ino_t inode = 0;
    };

    StagedRecord() = default;
    // Gives up the lock, if held, and leaves the file.
    ~StagedRecord();
    StagedRecord(StagedRecord&& other) noexcept;
    StagedRecord& operator=(StagedRecord&& other) noexcept;
    StagedRecord(const StagedRecord&) = delete;
    StagedRecord& operator=(const StagedRecord&) = delete;

    // Writes the record as a new file in the first of dirs that can take
    // it, owned by this process and locked, and makes it durable together
    // with the backups and the directories made for the targets. On failure
    // nothing is left.
    bool create(const std::vector<std::filesystem::path>& dirs, std::string* error);

    // Locks the record at file when no process holds it, and reads it.
    // Nothing when its owner is still at work, when it is gone already or
    // is no record of ours.
    static std::optional<StagedRecord> takeAbandoned(const std::filesystem::path& file);

    // Written in full: its owner may have begun to rename. An incomplete
    // record was never acted on.
    bool complete() const { return m_complete; }
    // Every path it names lies in one of dirs (or below), and every staged
    // file and backup beside its own target, named for it.
    bool staysWithin(const std::vector<std::filesystem::path>& dirs) const;
    // The targets, for a log line.
    std::string targetList() const;

    // After the last rename: makes the renames durable, then removes the
    // record and after it the backups.
    void finish();
    // Puts every old file back, removes every target that had none and
    // every staged file, whichever renames were made, and makes that
    // durable. A put-back that fails is logged at Error with the place of
    // the old copy, which stays; false then.
    bool undo() const;
    // Removes the record and then the directories made for the targets
    // that are empty again.
    void remove();
    // Gives up the lock and leaves the record for a later process.
    void release();
    // Deletes the staged files and backups without putting anything back:
    // for clearing, which removes the targets anyway.
    void dropFiles() const;

    pid_t owner = 0;
    std::vector<Entry> entries;
    // Outermost first.
    std::vector<std::filesystem::path> createdDirs;

private:
    bool createIn(const std::filesystem::path& dir, const std::string& text, std::set<std::filesystem::path> durable,
                  std::string* error);
    std::string serialize() const;
    bool parse(const std::string& text);
    void close();

    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_complete = false;
};

} // namespace utils
