/*
 * Each add or addCopy turns the target into a normalised absolute path and creates its missing
 * parent directories. It then writes the file beside the target and records the target, the staged
 * path and the staged file's device and inode. commit() backs up every existing target first, then
 * writes a record naming the targets' directories, renames each staged file into place and
 * finishes the record. A failure before the renames discards everything, and a failure during them
 * undoes the renames through the record. The destructor discards whatever remains uncommitted.
 */
#include "foundation/staged_file_set.h"

#include "foundation/backup_file.h"
#include "foundation/file_writer.h"
#include "foundation/leftover_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace fs = std::filesystem;

namespace utils {
namespace {

bool isDirectory(const fs::path& path)
{
    // lstat, so a link pointing at a directory does not count as one.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

StagedFileSet::~StagedFileSet()
{
    discard();
}

bool StagedFileSet::makeParents(const fs::path& target, std::string* error)
{
    std::vector<fs::path> missing;
    struct stat info {};
    // Walks upward until some entry exists: for /a/b/c/f with only /a present, missing holds
    // /a/b/c then /a/b, and they are created in reverse, outermost first.
    for (fs::path dir = target.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &info) == 0)
            break;
        // Any error other than a missing entry, such as a denied search, stops before anything is
        // created.
        if (errno != ENOENT) {
            if (error != nullptr)
                *error = failureOf(dir);
            return false;
        }
        missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            // Another process made it in the meantime: it is there, but it
            // is not ours to remove again.
            if (errno == EEXIST && isDirectory(*it))
                continue;
            if (error != nullptr)
                *error = failureOf(*it);
            return false;
        }
        // Only directories this set made itself are recorded.
        m_record.createdDirs.push_back(*it);
    }
    return true;
}

bool StagedFileSet::add(const fs::path& target, const std::string& content, mode_t mode, std::string* error)
{
    // add and both addCopy forms share stage and differ only in the writer they pass.
    return stage(target, error, [&] { return stageFile(target, content, mode); });
}

bool StagedFileSet::addCopy(const fs::path& target, const fs::path& source, mode_t mode, std::string* error)
{
    return stage(target, error, [&] { return stageCopy(target, source, mode); });
}

bool StagedFileSet::addCopy(const fs::path& target, int sourceFd, mode_t mode, std::string* error)
{
    return stage(target, error, [&] { return stageCopy(target, sourceFd, mode); });
}

bool StagedFileSet::stage(const fs::path& target, std::string* error,
                          const std::function<std::optional<fs::path>()>& write)
{
    // The record is read by other processes, whatever directory they run in.
    std::error_code ec;
    // Normalised as well as absolute, so "./x/../f" run in /etc becomes "/etc/f".
    const fs::path absolute = fs::absolute(target, ec).lexically_normal();
    if (ec) {
        if (error != nullptr)
            *error = target.string() + ": " + ec.message();
        return false;
    }
    if (!makeParents(absolute, error))
        return false;
    // The writer returns the staged file's path, or nothing when writing failed.
    const auto staged = write();
    struct stat info {};
    // The staged file's device and inode come from this lstat; if it cannot be read, the file is
    // unlinked so nothing is left beside the target.
    if (!staged || ::lstat(staged->c_str(), &info) != 0) {
        if (error != nullptr)
            *error = failureOf(target);
        if (staged)
            ::unlink(staged->c_str());
        return false;
    }
    // The staged file is recorded in the target's absolute directory under its own file name, with
    // no backup yet.
    m_record.entries.push_back({absolute, absolute.parent_path() / staged->filename(), {}, info.st_dev, info.st_ino});
    return true;
}

std::vector<std::string> StagedFileSet::stagedPaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : m_record.entries)
        paths.push_back(entry.staged.string());
    return paths;
}

bool StagedFileSet::commit(std::string* error)
{
    m_restored = true;
    // With nothing staged there is nothing to do, and no record is written.
    if (m_record.entries.empty())
        return true;
    // Every backup is made before any rename, so a failure here leaves all targets untouched, and
    // discard() removes the staged files and the backups made so far.
    for (auto& entry : m_record.entries) {
        if (!backUp(entry, error)) {
            discard();
            return false;
        }
    }
    // From the first rename on, a process that is killed leaves the record
    // by which the next one puts the old files back.
    std::vector<fs::path> dirs;
    // Each distinct target directory appears once, in the order first seen.
    for (const auto& entry : m_record.entries) {
        if (std::find(dirs.begin(), dirs.end(), entry.target.parent_path()) == dirs.end())
            dirs.push_back(entry.target.parent_path());
    }
    if (!m_record.create(dirs, error)) {
        discard();
        return false;
    }
    // Files are renamed in the order they were added, and the first failure undoes the earlier
    // ones.
    for (const auto& entry : m_record.entries) {
        if (!replace(entry, error)) {
            rollBack();
            return false;
        }
    }
    m_record.finish();
    // Emptied so that the destructor's discard() touches none of the committed entries.
    m_record = StagedRecord();
    return true;
}

bool StagedFileSet::backUp(Entry& entry, std::string* error)
{
    struct stat current {};
    if (::lstat(entry.target.c_str(), &current) != 0) {
        // A missing target needs no backup, and its backup path stays empty.
        if (errno == ENOENT)
            return true;
        if (error != nullptr)
            *error = failureOf(entry.target);
        return false;
    }
    // rename(2) would put a file in place of an empty directory.
    if (S_ISDIR(current.st_mode)) {
        // A directory at the target is refused with EISDIR before any backup is made.
        errno = EISDIR;
        if (error != nullptr)
            *error = failureOf(entry.target);
        return false;
    }
    // A hard link where the file system allows one (so that the target's
    // path never stands empty and the old file goes back by one rename),
    // otherwise a copy with the old file's mode and owner.
    const auto backup =
        backUpFile(entry.target, entry.target.parent_path() / LeftoverName::backup(entry.target.filename().string()));
    if (!backup) {
        if (error != nullptr)
            *error = failureOf(entry.target);
        return false;
    }
    // discard() later unlinks this path if the commit does not go through.
    entry.backup = *backup;
    return true;
}

bool StagedFileSet::replace(const Entry& entry, std::string* error)
{
    // The staged file sits in the target's own directory, so this rename replaces the target in a
    // single step.
    if (::rename(entry.staged.c_str(), entry.target.c_str()) == 0)
        return true;
    if (error != nullptr)
        *error = failureOf(entry.target);
    return false;
}

void StagedFileSet::rollBack()
{
    // errno is saved so the caller still sees the error of the rename that failed, not one from
    // undoing.
    const int savedErrno = errno;
    // When undo reports success the record is removed; otherwise it is released.
    m_restored = m_record.undo();
    if (m_restored)
        m_record.remove();
    else
        m_record.release();
    m_record = StagedRecord();
    errno = savedErrno;
}

void StagedFileSet::discard()
{
    const int savedErrno = errno;
    // Unlink errors are ignored here; each staged file goes, along with any backup made for it.
    for (const auto& entry : m_record.entries) {
        ::unlink(entry.staged.c_str());
        if (!entry.backup.empty())
            ::unlink(entry.backup.c_str());
    }
    m_record.remove();
    m_record = StagedRecord();
    errno = savedErrno;
}

} // namespace utils
