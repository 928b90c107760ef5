#include "foundation/staged_file_set.h"

#include "foundation/file_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace fs = std::filesystem;

namespace utils {
namespace {

std::string reasonFor(const fs::path& target)
{
    return target.string() + ": " + std::strerror(errno);
}

// A hard link to the file being replaced, beside it, so that the target's
// path never stands empty and the old file can be put back by one rename.
std::optional<fs::path> linkBackup(const fs::path& target)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path backup = target.parent_path() /
                                ("." + target.filename().string() + ".old-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(attempt));
        if (::link(target.c_str(), backup.c_str()) == 0)
            return backup;
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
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
    for (fs::path dir = target.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &info) == 0)
            break;
        if (errno != ENOENT) {
            if (error != nullptr)
                *error = reasonFor(dir);
            return false;
        }
        missing.push_back(dir);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            if (error != nullptr)
                *error = reasonFor(*it);
            return false;
        }
        m_createdDirs.push_back(*it);
    }
    return true;
}

bool StagedFileSet::add(const fs::path& target, const std::string& content, mode_t mode, std::string* error)
{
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
    if (!makeParents(target, error))
        return false;
    const auto staged = write();
    if (!staged) {
        if (error != nullptr)
            *error = reasonFor(target);
        return false;
    }
    m_entries.push_back({target, *staged});
    return true;
}

std::vector<std::string> StagedFileSet::stagedPaths() const
{
    std::vector<std::string> paths;
    for (const auto& entry : m_entries)
        paths.push_back(entry.staged.string());
    return paths;
}

bool StagedFileSet::commit(std::string* error)
{
    std::vector<Replaced> done;
    for (const auto& entry : m_entries) {
        if (!replace(entry, done, error)) {
            rollBack(done);
            discard();
            return false;
        }
    }
    for (const auto& replaced : done) {
        if (!replaced.backup.empty())
            ::unlink(replaced.backup.c_str());
    }
    m_entries.clear();
    m_createdDirs.clear();
    return true;
}

bool StagedFileSet::replace(const Entry& entry, std::vector<Replaced>& done, std::string* error)
{
    struct stat current {};
    Replaced replaced{entry.target, {}};
    if (::lstat(entry.target.c_str(), &current) == 0) {
        // rename(2) would put a file in place of an empty directory.
        if (S_ISDIR(current.st_mode)) {
            errno = EISDIR;
            if (error != nullptr)
                *error = reasonFor(entry.target);
            return false;
        }
        const auto backup = linkBackup(entry.target);
        if (!backup) {
            if (error != nullptr)
                *error = reasonFor(entry.target);
            return false;
        }
        replaced.backup = *backup;
    } else if (errno != ENOENT) {
        if (error != nullptr)
            *error = reasonFor(entry.target);
        return false;
    }
    if (::rename(entry.staged.c_str(), entry.target.c_str()) != 0) {
        if (error != nullptr)
            *error = reasonFor(entry.target);
        if (!replaced.backup.empty())
            ::unlink(replaced.backup.c_str());
        return false;
    }
    done.push_back(replaced);
    return true;
}

void StagedFileSet::rollBack(const std::vector<Replaced>& done)
{
    const int savedErrno = errno;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        if (it->backup.empty())
            ::unlink(it->target.c_str());
        else
            ::rename(it->backup.c_str(), it->target.c_str());
    }
    errno = savedErrno;
}

void StagedFileSet::discard()
{
    const int savedErrno = errno;
    for (const auto& entry : m_entries)
        ::unlink(entry.staged.c_str());
    m_entries.clear();
    for (auto it = m_createdDirs.rbegin(); it != m_createdDirs.rend(); ++it)
        ::rmdir(it->c_str());
    m_createdDirs.clear();
    errno = savedErrno;
}

} // namespace utils
