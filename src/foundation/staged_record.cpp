#include "foundation/staged_record.h"

#include "foundation/file_writer.h"
#include "foundation/i18n.h"
#include "foundation/leftover_name.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

namespace fs = std::filesystem;

namespace utils {
namespace {

constexpr const char* FORMAT = "1";
// Far above what the largest set (an import, at most 64 MiB of archive
// members) writes down; the bound only keeps a planted file from taking
// all memory.
constexpr std::size_t MAX_RECORD_SIZE = 256u << 20;
// Far more records of one process at a time than it can have; the bound
// only keeps a directory full of planted names from holding it forever.
constexpr unsigned MAX_ATTEMPTS = 1000;

// Makes the entries of dir durable. A file system that cannot sync a
// directory (EINVAL) keeps its entries as well as it can anyway.
bool syncDirectory(const fs::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return synced;
}

bool syncDirectories(const std::set<fs::path>& dirs, std::string* error)
{
    for (const auto& dir : dirs) {
        if (!syncDirectory(dir)) {
            if (error != nullptr)
                *error = failureOf(dir);
            return false;
        }
    }
    return true;
}

std::set<fs::path> targetDirectories(const std::vector<StagedRecord::Entry>& entries)
{
    std::set<fs::path> dirs;
    for (const auto& entry : entries)
        dirs.insert(entry.target.parent_path());
    return dirs;
}

bool present(const fs::path& path, struct stat* status = nullptr)
{
    struct stat ignored {};
    return ::lstat(path.c_str(), status != nullptr ? status : &ignored) == 0;
}

void removeFile(const fs::path& path)
{
    if (!path.empty())
        ::unlink(path.c_str());
}

bool isNormalAbsolute(const fs::path& path)
{
    return path.is_absolute() && path.lexically_normal() == path;
}

// dir itself or a directory below it.
bool isWithin(const fs::path& path, const fs::path& dir)
{
    const fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

bool isLeftoverOf(const fs::path& leftover, const fs::path& target, LeftoverName::Kind kind)
{
    if (leftover.parent_path() != target.parent_path())
        return false;
    const auto name = LeftoverName::parse(leftover.filename().string());
    return name && name->kind == kind && name->file == target.filename().string();
}

// Undoes one replacement, whether or not its rename was made.
bool undoEntry(const StagedRecord::Entry& entry)
{
    // The staged file is still there: its target was never replaced.
    if (present(entry.staged)) {
        removeFile(entry.staged);
        removeFile(entry.backup);
        return true;
    }
    if (!entry.backup.empty()) {
        if (::rename(entry.backup.c_str(), entry.target.c_str()) == 0) {
            // rename(2) leaves both names when they are links to one file.
            removeFile(entry.backup);
            return true;
        }
        // Put back already, by an earlier attempt.
        if (errno == ENOENT)
            return true;
        Logger::print(Logger::Error, I18n("Cannot put back the old {}: it is kept as {}", entry.target.string(),
                                          entry.backup.string()),
                      std::strerror(errno));
        return false;
    }
    struct stat current {};
    if (!present(entry.target, &current) || current.st_dev != entry.device || current.st_ino != entry.inode)
        return true;
    if (::unlink(entry.target.c_str()) == 0 || errno == ENOENT)
        return true;
    Logger::print(Logger::Error, I18n("Cannot remove {}, which did not exist before", entry.target.string()),
                  std::strerror(errno));
    return false;
}

} // namespace

StagedRecord::~StagedRecord()
{
    close();
}

StagedRecord::StagedRecord(StagedRecord&& other) noexcept
    : owner(other.owner),
      entries(std::move(other.entries)),
      createdDirs(std::move(other.createdDirs)),
      m_path(std::move(other.m_path)),
      m_fd(other.m_fd),
      m_complete(other.m_complete)
{
    other.m_fd = -1;
}

StagedRecord& StagedRecord::operator=(StagedRecord&& other) noexcept
{
    if (this != &other) {
        close();
        owner = other.owner;
        entries = std::move(other.entries);
        createdDirs = std::move(other.createdDirs);
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_complete = other.m_complete;
        other.m_fd = -1;
    }
    return *this;
}

void StagedRecord::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::string StagedRecord::serialize() const
{
    // Fields end in NUL, the one byte no path can hold.
    std::string text;
    const auto field = [&text](const char* key, const std::string& value) {
        text.append(key).append("=").append(value).push_back('\0');
    };
    field("format", FORMAT);
    field("owner", std::to_string(owner));
    for (const auto& entry : entries) {
        field("target", entry.target.string());
        field("staged", entry.staged.string());
        field("backup", entry.backup.string());
        field("inode", std::to_string(entry.device) + ":" + std::to_string(entry.inode));
    }
    for (const auto& dir : createdDirs)
        field("dir", dir.string());
    text.append("end").push_back('\0');
    return text;
}

bool StagedRecord::parse(const std::string& text)
{
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string field = text.substr(start, end - start);
        if (field == "end")
            return end + 1 == text.size() && owner > 0;
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            return false;
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        try {
            if (key == "format" && value != FORMAT)
                return false;
            if (key == "owner")
                owner = static_cast<pid_t>(std::stol(value));
            else if (key == "target")
                entries.push_back({value, {}, {}, 0, 0});
            else if (key == "dir")
                createdDirs.emplace_back(value);
            else if (entries.empty() && key != "format")
                return false;
            else if (key == "staged")
                entries.back().staged = value;
            else if (key == "backup")
                entries.back().backup = value;
            else if (key == "inode") {
                entries.back().device = static_cast<dev_t>(std::stoull(value));
                entries.back().inode = static_cast<ino_t>(std::stoull(value.substr(value.find(':') + 1)));
            }
        } catch (const std::exception&) {
            return false;
        }
    }
    // Cut short: the owner was killed while writing it.
    return false;
}

bool StagedRecord::create(const std::vector<fs::path>& dirs, std::string* error)
{
    owner = ::getpid();
    const std::string text = serialize();
    std::set<fs::path> durable;
    for (const auto& entry : entries) {
        if (!entry.backup.empty())
            durable.insert(entry.backup.parent_path());
    }
    for (const auto& created : createdDirs)
        durable.insert(created.parent_path());
    // A directory with no room left for the record (the staged file took
    // the last of it) leaves it to the next one: any of them is searched.
    std::string firstError;
    for (const auto& dir : dirs) {
        if (createIn(dir, text, durable, error))
            return true;
        if (firstError.empty() && error != nullptr)
            firstError = *error;
    }
    if (error != nullptr && !firstError.empty())
        *error = firstError;
    return false;
}

bool StagedRecord::createIn(const fs::path& dir, const std::string& text, std::set<fs::path> durable,
                            std::string* error)
{
    static std::atomic<unsigned> next{0};
    durable.insert(dir);
    for (unsigned attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const fs::path path = dir / LeftoverName::record(next++);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            if (error != nullptr)
                *error = failureOf(path);
            return false;
        }
        struct stat status {};
        const bool locked = ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0;
        // Another process's recovery found it still empty and took it for
        // abandoned: it is gone, take the next name.
        if (locked && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (!locked || !writeAll(fd, text) || ::fsync(fd) != 0) {
            if (error != nullptr)
                *error = failureOf(path);
        } else if (syncDirectories(durable, error)) {
            m_path = path;
            m_fd = fd;
            m_complete = true;
            return true;
        }
        const int savedErrno = errno;
        ::unlink(path.c_str());
        ::close(fd);
        errno = savedErrno;
        return false;
    }
    errno = EEXIST;
    if (error != nullptr)
        *error = failureOf(dir);
    return false;
}

std::optional<StagedRecord> StagedRecord::takeAbandoned(const fs::path& file)
{
    StagedRecord record;
    record.m_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (record.m_fd < 0 || ::flock(record.m_fd, LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    // Locked, but it may have been finished and removed since it was
    // opened, or replaced by another file of that name.
    struct stat held {};
    struct stat atPath {};
    if (::fstat(record.m_fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink == 0 ||
        !present(file, &atPath) || atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino)
        return std::nullopt;
    record.m_path = file;
    // One that cannot be read may still be the only way back to old files:
    // it stays for a later attempt.
    const auto text = readRest(record.m_fd, MAX_RECORD_SIZE);
    if (!text) {
        Logger::print(Logger::Error, I18n("Cannot read {}", file.string()), std::strerror(errno));
        return std::nullopt;
    }
    record.m_complete = record.parse(*text);
    if (!record.m_complete) {
        record.entries.clear();
        record.createdDirs.clear();
    }
    return record;
}

bool StagedRecord::staysWithin(const std::vector<fs::path>& dirs) const
{
    const auto inDirs = [&dirs](const fs::path& path) {
        for (const auto& dir : dirs) {
            if (isWithin(path, dir))
                return true;
        }
        return false;
    };
    for (const auto& entry : entries) {
        if (!isNormalAbsolute(entry.target) || !inDirs(entry.target.parent_path()) ||
            !isLeftoverOf(entry.staged, entry.target, LeftoverName::Kind::Staged) ||
            (!entry.backup.empty() && !isLeftoverOf(entry.backup, entry.target, LeftoverName::Kind::Backup)))
            return false;
    }
    // Only directories that hold a target can have been made for it.
    for (const auto& dir : createdDirs) {
        bool holdsTarget = false;
        for (const auto& entry : entries)
            holdsTarget = holdsTarget || isWithin(entry.target.parent_path(), dir);
        if (!isNormalAbsolute(dir) || !holdsTarget)
            return false;
    }
    return true;
}

std::string StagedRecord::targetList() const
{
    std::string list;
    for (const auto& entry : entries)
        list += (list.empty() ? "" : ", ") + entry.target.string();
    return list;
}

void StagedRecord::finish()
{
    // The renames are made durable before the record goes, and the record
    // goes before the backups: while it is there, every old file is.
    syncDirectories(targetDirectories(entries), nullptr);
    ::unlink(m_path.c_str());
    syncDirectory(m_path.parent_path());
    close();
    for (const auto& entry : entries)
        removeFile(entry.backup);
}

bool StagedRecord::undo() const
{
    bool restored = true;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        restored = undoEntry(*it) && restored;
    // The record may go only once the old files are back for good.
    std::string reason;
    if (!syncDirectories(targetDirectories(entries), &reason)) {
        Logger::print(Logger::Error, I18n("Cannot flush the directory of a restored file"), reason);
        return false;
    }
    return restored;
}

void StagedRecord::remove()
{
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        syncDirectory(m_path.parent_path());
    }
    close();
    // rmdir(2) removes a directory only when it is empty: one that another
    // process has put something in since stays.
    for (auto it = createdDirs.rbegin(); it != createdDirs.rend(); ++it)
        ::rmdir(it->c_str());
}

void StagedRecord::release()
{
    close();
}

void StagedRecord::dropFiles() const
{
    for (const auto& entry : entries) {
        removeFile(entry.staged);
        removeFile(entry.backup);
    }
}

} // namespace utils
