/*
 * Stages several files beside their targets and replaces them together. Each add() or addCopy()
 * goes through stage(), which takes the change lock on first use, makes the missing directories,
 * writes the staged file and appends an entry to m_record. commit() backs up every existing
 * target, writes the record, then renames each staged file over its target, handing failures to
 * rollBack(). discard() removes whatever is still staged and runs from the destructor, so a set
 * that is never committed leaves only what was there before.
 */
#include "foundation/durable/staged_file_set.h"

#include "foundation/durable/backup_file.h"
#include "foundation/durable/file_writer.h"
#include "foundation/durable/leftover_name.h"
#include "foundation/durable/made_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace fs = std::filesystem;

namespace utils {
namespace {

// What the missing directories above a staged file are made with.
constexpr mode_t DIRECTORY_MODE = 0755;

} // namespace

// After commit() or rollBack() the record has been reset, so there are no entries left to unlink
// here.
StagedFileSet::~StagedFileSet()
{
    discard();
}

bool StagedFileSet::add(const fs::path& target, const std::string& content, mode_t mode, std::string* error)
{
    return stage(target, error, [&](const fs::path& at) { return stageContent(at, content, mode); });
}

bool StagedFileSet::addCopy(const fs::path& target, const fs::path& source, mode_t mode, std::string* error)
{
    // O_NOFOLLOW makes a symbolic link at source fail to open; errno is kept across close() so
    // that stage() can report why the copy failed.
    return stage(target, error, [&](const fs::path& at) -> std::optional<StagedFile> {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0)
            return std::nullopt;
        auto staged = stageContentCopy(at, in, mode);
        const int savedErrno = errno;
        ::close(in);
        errno = savedErrno;
        return staged;
    });
}

bool StagedFileSet::addCopy(const fs::path& target, int sourceFd, mode_t mode, std::string* error)
{
    // The set reads from sourceFd but never closes it; the descriptor stays the caller's.
    return stage(target, error, [&](const fs::path& at) { return stageContentCopy(at, sourceFd, mode); });
}

bool StagedFileSet::stage(const fs::path& target, std::string* error,
                          const std::function<std::optional<StagedFile>(const fs::path&)>& write)
{
    // From the first staged file on, no other change may sweep it away.
    if (!m_lock) {
        // When the lock cannot be taken it is dropped again, so a later add() tries afresh.
        m_lock.emplace();
        if (!*m_lock) {
            if (error != nullptr)
                *error = m_lock->failure().str();
            m_lock.reset();
            errno = EAGAIN;
            return false;
        }
    }
    // The record is read by other processes, whatever directory they run in.
    std::error_code ec;
    // E.g. a target "certs/" normalizes to a path with an empty file name and is refused with
    // EISDIR's message.
    const fs::path absolute = fs::absolute(target, ec).lexically_normal();
    if (ec || absolute.filename().empty()) {
        if (error != nullptr)
            *error = target.string() + ": " + (ec ? ec.message() : std::strerror(EISDIR));
        return false;
    }
    // The directories made here go into the record's madeDirs, so discarding or undoing the set
    // can remove them again.
    if (!makeParentDirectories(absolute, DIRECTORY_MODE, &m_record.madeDirs, error))
        return false;
    const auto staged = write(absolute);
    if (!staged) {
        if (error != nullptr)
            *error = failureOf(target);
        return false;
    }
    Entry entry;
    entry.dir = m_record.addDirectory(absolute.parent_path());
    entry.target = absolute.filename().string();
    entry.staged = staged->path.filename().string();
    entry.fingerprint = staged->fingerprint;
    entry.device = staged->device;
    entry.inode = staged->inode;
    m_record.entries.push_back(std::move(entry));
    return true;
}

std::vector<std::string> StagedFileSet::stagedPaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : m_record.entries)
        paths.push_back(m_record.stagedPath(entry).string());
    return paths;
}

bool StagedFileSet::commit(std::string* error)
{
    // Set first, so a commit that fails before any rename reports the old files as still in place.
    m_restored = true;
    if (m_record.entries.empty()) {
        discard();
        return true;
    }
    for (auto& entry : m_record.entries) {
        // Nothing has been renamed yet, so a failed backup needs only discard().
        if (!backUp(entry, error)) {
            discard();
            return false;
        }
    }
    // From the first rename on, a process that is killed leaves the record
    // by which the next one puts the old files back.
    if (!m_record.create(error)) {
        discard();
        return false;
    }
    for (const auto& entry : m_record.entries) {
        // Renames follow add order; once one fails, rollBack() undoes the ones already done.
        if (!replace(entry, error)) {
            rollBack();
            return false;
        }
    }
    m_record.finish();
    m_record = StagedRecord();
    // Releasing the lock only after the record is finished keeps other changes out until the set
    // is complete.
    m_lock.reset();
    return true;
}

bool StagedFileSet::backUp(Entry& entry, std::string* error) const
{
    const fs::path target = m_record.targetPath(entry);
    struct stat current {};
    if (::lstat(target.c_str(), &current) != 0) {
        // A missing target gets no backup; its empty backup name marks it as new, to be removed on
        // undo.
        if (errno == ENOENT)
            return true;
        if (error != nullptr)
            *error = failureOf(target);
        return false;
    }
    // rename(2) would put a file in place of an empty directory.
    if (S_ISDIR(current.st_mode)) {
        errno = EISDIR;
        if (error != nullptr)
            *error = failureOf(target);
        return false;
    }
    // A hard link where the file system allows one (so that the target's
    // path never stands empty and the old file goes back by one rename),
    // otherwise a copy with the old file's mode and owner.
    const auto backup = backUpFile(target, (target.parent_path() / LeftoverName::backup(entry.target)).string());
    if (!backup) {
        if (error != nullptr)
            *error = failureOf(target);
        return false;
    }
    struct stat kept {};
    if (::lstat(backup->c_str(), &kept) != 0) {
        if (error != nullptr)
            *error = failureOf(*backup);
        ::unlink(backup->c_str());
        return false;
    }
    entry.backup = backup->filename().string();
    // The backup's device and inode are stored in the record (the "old" field).
    entry.backupDevice = kept.st_dev;
    entry.backupInode = kept.st_ino;
    return true;
}

bool StagedFileSet::replace(const Entry& entry, std::string* error) const
{
    const fs::path target = m_record.targetPath(entry);
    // rename(2) replaces the target in one step, so the target path is never left without a file.
    if (::rename(m_record.stagedPath(entry).c_str(), target.c_str()) == 0)
        return true;
    if (error != nullptr)
        *error = failureOf(target);
    return false;
}

void StagedFileSet::rollBack()
{
    const int savedErrno = errno;
    m_restored = m_record.undo();
    if (m_restored)
        m_record.remove();
    else
        m_record.release();
    m_record = StagedRecord();
    m_lock.reset();
    // errno is restored so the caller still sees the failure that triggered the rollback.
    errno = savedErrno;
}

void StagedFileSet::discard()
{
    const int savedErrno = errno;
    for (const auto& entry : m_record.entries) {
        ::unlink(m_record.stagedPath(entry).c_str());
        if (!entry.backup.empty())
            ::unlink(m_record.backupPath(entry).c_str());
    }
    m_record.remove();
    m_record = StagedRecord();
    m_lock.reset();
    errno = savedErrno;
}

} // namespace utils
