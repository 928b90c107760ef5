#pragma once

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
// renames them over their targets one by one. When a rename fails part-way,
// every target already replaced gets its old file back and every target
// that did not exist before is removed again, so the directory holds either
// all the old files or all the new ones. Whatever was staged but never
// committed is removed when the set goes out of scope, and so is every
// directory the set had to create for its targets.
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

    bool empty() const { return m_entries.empty(); }

private:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path staged;
    };
    struct Replaced {
        std::filesystem::path target;
        std::filesystem::path backup; // empty: nothing stood at target
    };

    // Makes target's missing directories, then the staged file through write.
    bool stage(const std::filesystem::path& target, std::string* error,
               const std::function<std::optional<std::filesystem::path>()>& write);
    bool makeParents(const std::filesystem::path& target, std::string* error);
    bool replace(const Entry& entry, std::vector<Replaced>& done, std::string* error);
    static void rollBack(const std::vector<Replaced>& done);
    void discard();

    std::vector<Entry> m_entries;
    // Outermost first; removed again (when still empty) unless committed.
    std::vector<std::filesystem::path> m_createdDirs;
};

} // namespace utils
