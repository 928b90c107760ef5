#pragma once

#include "foundation/durable/content_digest.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Files that must never be left half-written (keys, certificates, the
// configuration, apt files) are written to a hidden temporary file in the
// target's directory and renamed over the target only once every write,
// the flush to disk and the close have succeeded.
namespace utils {

// A file written in full beside its target, and what it holds.
struct StagedFile {
    std::filesystem::path path;
    Fingerprint fingerprint;
    // Where it was made: a hint for recovery, which judges by content.
    dev_t device = 0;
    ino_t inode = 0;
};

// stageFile and stageCopy (from a descriptor) with the fingerprint of what
// was written, taken while it was written.
std::optional<StagedFile> stageContent(const std::filesystem::path& target, const std::string& content,
                                       mode_t mode);
std::optional<StagedFile> stageContentCopy(const std::filesystem::path& target, int sourceFd, mode_t mode);

// Writes content to a new hidden file beside target, created with the given
// mode (never wider, whatever the umask allows), and named for this process
// (see LeftoverName). Returns its path.
std::optional<std::filesystem::path> stageFile(const std::filesystem::path& target,
                                               const std::string& content, mode_t mode);

// Like stageFile, with the content copied from source in pieces, so that a
// large file is never held in memory whole. A link at source is refused.
std::optional<std::filesystem::path> stageCopy(const std::filesystem::path& target,
                                               const std::filesystem::path& source, mode_t mode);

// Like stageCopy, from a file the caller holds open: the whole of it from
// its first byte (the descriptor is left at its end), and not a file that
// has taken the path since the caller opened it.
std::optional<std::filesystem::path> stageCopy(const std::filesystem::path& target, int sourceFd, mode_t mode);

// Renames a staged file over target; on failure the staged file is removed.
bool commitFile(const std::filesystem::path& staged, const std::filesystem::path& target);

// Renames a staged file to target only while nothing stands there: whatever
// appears at target first is kept, and the call fails with EEXIST. Where
// the file system cannot rename without replacing, a hard link keeps that
// promise, and without hard links an empty file that claims the name
// first, which the staged file then replaces. On any failure the staged
// file is removed, and so is a claim that is still our own empty file.
bool commitNewFile(const std::filesystem::path& staged, const std::filesystem::path& target);

// rename(2) that fails with EEXIST on any existing entry at to, a dangling
// link included. ENOSYS or EINVAL where the kernel or file system cannot.
int renameNoReplace(const char* from, const char* to);
// The same between entries of two directories open at fromDir and toDir.
int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to);
// renameat2(2) with RENAME_EXCHANGE: both names stay taken, each by the
// other's entry. ENOSYS or EINVAL where the kernel or file system cannot.
int exchangeNames(const char* from, const char* to);

// stageFile and commitFile in one step.
bool writeFileAtomic(const std::filesystem::path& target, const std::string& content, mode_t mode);

// "path: reason", the reason being errno's text: what the writers report
// when a call on path failed.
std::string failureOf(const std::filesystem::path& path);

// Writes all of content to fd, going on after short writes and signals.
bool writeAll(int fd, const std::string& content);
bool writeAll(int fd, const char* data, std::size_t size);

} // namespace utils
