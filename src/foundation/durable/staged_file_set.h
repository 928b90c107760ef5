#pragma once

#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"
#include "foundation/durable/staged_record.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace utils {

// Several files that must change together: a certificate and its key, the
// groups of an imported archive, a repository certificate set. Every file
// is first written in full beside its target (see stageFile); commit() then
// keeps a backup of every old target, writes down what it is about to do
// (StagedRecord) and renames the staged files over their targets one by
// one. When a rename fails part-way, every target already replaced gets its
// old file back and every target that did not exist before is removed
// again, so the directory holds either all the old files or all the new
// ones. When the process is killed part-way, the next process of the
// library does the same from the record (StagedRecovery). Whatever was
// staged but never committed is removed when the set goes out of scope, and
// so is every directory the set had to create for its targets.
//
// The set holds the change lock (ChangeLock) from its first add() until its
// commit() or its end: a caller that reads what it changes takes the lock
// itself before reading. When the lock cannot be had, add() fails with its
// reason and nothing is staged.
class StagedFileSet {
public:
    StagedFileSet() = default;
    ~StagedFileSet();
    StagedFileSet(const StagedFileSet&) = delete;
    StagedFileSet& operator=(const StagedFileSet&) = delete;

    // Stages content for target with the given mode (creating the missing
    // directories above target). On failure nothing is left beside target
    // and error (when given) says why.
    bool add(const std::filesystem::path& target, const std::string& content, mode_t mode,
             std::string* error = nullptr);

    // Stages a copy of source for target, read in pieces (never whole into
    // memory). A link at source is refused.
    bool addCopy(const std::filesystem::path& target, const std::filesystem::path& source, mode_t mode,
                 std::string* error = nullptr);

    // Stages a copy of the whole file open at sourceFd (see stageCopy): the
    // very file the caller has read, whatever stands at its path by now.
    bool addCopy(const std::filesystem::path& target, int sourceFd, mode_t mode, std::string* error = nullptr);

    // The staged files, in the order they were added: a caller may still
    // change their owner before commit().
    std::vector<std::string> stagedPaths() const;

    // Renames every staged file over its target, all or nothing. A target
    // that is a directory is never replaced. On failure error (when given)
    // names the target that could not be written.
    bool commit(std::string* error = nullptr);

    // After a failed commit: whether every target holds its old file again.
    // False when putting one back failed as well: the failure is logged at
    // Error with the place of the old copy, which is kept, together with
    // the record, for the next process of the library to put back.
    bool oldFilesRestored() const { return m_restored; }

    bool empty() const { return m_record.entries.empty(); }

private:
    using Entry = StagedRecord::Entry;

    // Takes the lock, makes target's missing directories, then the staged
    // file through write.
    bool stage(const std::filesystem::path& target, std::string* error,
               const std::function<std::optional<StagedFile>(const std::filesystem::path&)>& write);
    bool backUp(Entry& entry, std::string* error) const;
    bool replace(const Entry& entry, std::string* error) const;
    void rollBack();
    void discard();

    // The entries and the directories made for them (removed again, when
    // still empty, unless committed).
    StagedRecord m_record;
    std::optional<ChangeLock> m_lock;
    bool m_restored = true;
};

} // namespace utils
