#include "foundation/durable/staged_record.h"

#include "foundation/durable/file_writer.h"
#include "foundation/durable/leftover_name.h"
#include "foundation/durable/record_text.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace utils {
namespace {

// Far more records of one process at a time than it can have; the bound
// only keeps a directory full of planted names from holding it forever.
constexpr unsigned MAX_ATTEMPTS = 1000;

// A directory's descriptor, for acting on its entries by name alone.
class DirFd {
public:
    explicit DirFd(const fs::path& dir) : m_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~DirFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Makes the entries of dir durable. A file system that cannot sync a
// directory (EINVAL) keeps its entries as well as it can anyway.
bool syncDirectory(const fs::path& dir)
{
    const DirFd fd(dir);
    if (!fd)
        return false;
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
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

bool present(int dirFd, const std::string& name, struct stat* status = nullptr)
{
    struct stat ignored {};
    return ::fstatat(dirFd, name.c_str(), status != nullptr ? status : &ignored, AT_SYMLINK_NOFOLLOW) == 0;
}

void removeName(int dirFd, const std::string& name)
{
    if (!name.empty())
        ::unlinkat(dirFd, name.c_str(), 0);
}

// dir itself or a directory below it.
bool isWithin(const fs::path& path, const fs::path& dir)
{
    const fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

bool isLeftoverOf(const std::string& leftover, const std::string& target, LeftoverName::Kind kind)
{
    const auto name = LeftoverName::parse(leftover);
    return name && name->kind == kind && name->file == target;
}

// Whether the target still holds the file this change staged for it: its
// content (size and digest) decides. Records of the first format know
// only the device and inode.
bool holdsStaged(int dirFd, const StagedRecord::Entry& entry, struct stat* found)
{
    const int fd = ::openat(dirFd, entry.target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool holds = false;
    if (::fstat(fd, found) == 0 && S_ISREG(found->st_mode)) {
        if (!entry.fingerprint) {
            holds = found->st_dev == entry.device && found->st_ino == entry.inode;
        } else if (static_cast<std::uint64_t>(found->st_size) == entry.fingerprint->size) {
            const auto content = ContentDigest::ofFile(fd, entry.fingerprint->size);
            holds = content && *content == *entry.fingerprint;
        }
    }
    ::close(fd);
    return holds;
}

// Undoes one replacement, whether or not its rename was made.
bool undoEntry(int dirFd, const StagedRecord& record, const StagedRecord::Entry& entry)
{
    // The staged file is still there: its target was never replaced.
    if (present(dirFd, entry.staged)) {
        removeName(dirFd, entry.staged);
        removeName(dirFd, entry.backup);
        return true;
    }
    struct stat current {};
    const bool holds = holdsStaged(dirFd, entry, &current);
    const std::string target = record.targetPath(entry).string();
    if (entry.backup.empty()) {
        if (!holds || ::unlinkat(dirFd, entry.target.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        Logger::print(Logger::Error, I18n("Cannot remove {}, which did not exist before", target),
                      std::strerror(errno));
        return false;
    }
    const std::string backup = record.backupPath(entry).string();
    struct stat kept {};
    if (!present(dirFd, entry.backup, &kept)) {
        // Put back by an earlier attempt: the target no longer holds the
        // staged file, or is the backup itself (its content may well be the
        // same). Otherwise it was lost, and only an Error is left to say.
        const bool putBack = entry.backupInode != 0 && current.st_dev == entry.backupDevice &&
                             current.st_ino == entry.backupInode;
        if (!holds || putBack)
            return true;
        Logger::print(Logger::Error, I18n("Cannot put back the old {}: its copy {} is missing", target, backup));
        return false;
    }
    // rename(2) leaves both names when they are links to one file: an
    // earlier attempt put it back already.
    if (kept.st_dev == current.st_dev && kept.st_ino == current.st_ino) {
        removeName(dirFd, entry.backup);
        return true;
    }
    if (!holds) {
        removeName(dirFd, entry.backup);
        Logger::print(Logger::Warning,
                      I18n("Kept {} as it is: a later change replaced it; its old copy {} is removed", target, backup));
        return true;
    }
    if (::renameat(dirFd, entry.backup.c_str(), dirFd, entry.target.c_str()) == 0) {
        removeName(dirFd, entry.backup);
        return true;
    }
    Logger::print(Logger::Error, I18n("Cannot put back the old {}: it is kept as {}", target, backup),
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
      dirs(std::move(other.dirs)),
      entries(std::move(other.entries)),
      madeDirs(std::move(other.madeDirs)),
      m_dir(std::move(other.m_dir)),
      m_name(std::move(other.m_name)),
      m_fd(other.m_fd)
{
    other.m_fd = -1;
}

StagedRecord& StagedRecord::operator=(StagedRecord&& other) noexcept
{
    if (this != &other) {
        close();
        owner = other.owner;
        dirs = std::move(other.dirs);
        entries = std::move(other.entries);
        madeDirs = std::move(other.madeDirs);
        m_dir = std::move(other.m_dir);
        m_name = std::move(other.m_name);
        m_fd = other.m_fd;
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

std::size_t StagedRecord::addDirectory(const fs::path& dir)
{
    const auto found = std::find(dirs.begin(), dirs.end(), dir);
    if (found != dirs.end())
        return static_cast<std::size_t>(found - dirs.begin());
    dirs.push_back(dir);
    return dirs.size() - 1;
}

fs::path StagedRecord::backupPath(const Entry& entry) const
{
    return entry.backup.empty() ? fs::path() : dirs[entry.dir] / entry.backup;
}

bool StagedRecord::create(std::string* error)
{
    owner = ::getpid();
    const std::string text = RecordText::serialize(*this);
    if (text.size() > RecordText::maxSize()) {
        errno = EFBIG;
        if (error != nullptr)
            *error = failureOf(dirs.empty() ? fs::path() : dirs.front());
        return false;
    }
    // Preferably where no directory was made: a directory the set made
    // can go only after the record in it.
    std::vector<fs::path> order;
    for (const auto& dir : dirs) {
        if (std::find(madeDirs.begin(), madeDirs.end(), dir) == madeDirs.end())
            order.push_back(dir);
    }
    for (const auto& dir : dirs) {
        if (std::find(order.begin(), order.end(), dir) == order.end())
            order.push_back(dir);
    }
    // A directory with no room left for the record (the staged file took
    // the last of it) leaves it to the next one: any of them is searched.
    std::string firstError;
    for (const auto& dir : order) {
        if (createIn(dir, text, error))
            return true;
        if (firstError.empty() && error != nullptr)
            firstError = *error;
    }
    if (error != nullptr && !firstError.empty())
        *error = firstError;
    return false;
}

bool StagedRecord::createIn(const fs::path& dir, const std::string& text, std::string* error)
{
    static std::atomic<unsigned> next{0};
    std::set<fs::path> durable{dir};
    for (const auto& entry : entries) {
        if (!entry.backup.empty())
            durable.insert(dirs[entry.dir]);
    }
    for (const auto& made : madeDirs)
        durable.insert(made.parent_path());
    const DirFd dirFd(dir);
    if (!dirFd) {
        if (error != nullptr)
            *error = failureOf(dir);
        return false;
    }
    for (unsigned attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::string name = LeftoverName::record(next++);
        const int fd = ::openat(dirFd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            if (error != nullptr)
                *error = failureOf(dir / name);
            return false;
        }
        struct stat status {};
        const bool locked = ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0;
        // An older version's recovery found it still empty and took it for
        // abandoned: it is gone, take the next name.
        if (locked && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (!locked || !writeAll(fd, text) || ::fsync(fd) != 0) {
            if (error != nullptr)
                *error = failureOf(dir / name);
        } else if (syncDirectories(durable, error)) {
            m_dir = dir;
            m_name = name;
            m_fd = fd;
            return true;
        }
        const int savedErrno = errno;
        ::unlinkat(dirFd.get(), name.c_str(), 0);
        ::close(fd);
        errno = savedErrno;
        return false;
    }
    errno = EEXIST;
    if (error != nullptr)
        *error = failureOf(dir);
    return false;
}

StagedRecord::Reading StagedRecord::take(int dirFd, const fs::path& dir, const std::string& name,
                                         StagedRecord* record, I18n* why)
{
    StagedRecord taken;
    taken.m_fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (taken.m_fd < 0) {
        if (errno == ENOENT)
            return Reading::Gone;
        *why = I18n("it cannot be opened: {}", std::string(std::strerror(errno)));
        return errno == EIO ? Reading::Unreadable : Reading::Refused;
    }
    struct stat held {};
    if (::fstat(taken.m_fd, &held) != 0) {
        *why = I18n("it cannot be opened: {}", std::string(std::strerror(errno)));
        return Reading::Unreadable;
    }
    if (!S_ISREG(held.st_mode)) {
        *why = I18n("it is not a regular file");
        return Reading::Refused;
    }
    if (static_cast<std::uint64_t>(held.st_size) > RecordText::maxSize()) {
        *why = I18n("it is larger than any record");
        return Reading::Refused;
    }
    if (::flock(taken.m_fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Reading::Held : Reading::Unreadable;
    // Finished and removed since it was opened, or replaced by another file
    // of that name.
    struct stat atName {};
    if (::fstat(taken.m_fd, &held) != 0 || held.st_nlink == 0 || !present(dirFd, name, &atName) ||
        atName.st_dev != held.st_dev || atName.st_ino != held.st_ino)
        return Reading::Gone;
    const auto text = readRest(taken.m_fd, RecordText::maxSize());
    if (!text) {
        if (errno == EFBIG) {
            *why = I18n("it is larger than any record");
            return Reading::Refused;
        }
        *why = I18n("it cannot be read: {}", std::string(std::strerror(errno)));
        return Reading::Unreadable;
    }
    taken.m_dir = dir;
    taken.m_name = name;
    switch (RecordText::parse(*text, taken, why)) {
    case RecordText::Parse::CutShort:
        *record = std::move(taken);
        record->entries.clear();
        record->madeDirs.clear();
        return Reading::CutShort;
    case RecordText::Parse::Refused:
        return Reading::Refused;
    case RecordText::Parse::Complete:
        break;
    }
    *record = std::move(taken);
    return Reading::Taken;
}

bool StagedRecord::admittedBy(const std::vector<Area>& areas, I18n* why) const
{
    *why = I18n("it names files outside the library's directories");
    std::vector<const Area*> areaOf;
    for (const auto& dir : dirs) {
        const auto found =
            std::find_if(areas.begin(), areas.end(), [&dir](const Area& area) { return area.dir == dir; });
        if (found == areas.end())
            return false;
        areaOf.push_back(&*found);
    }
    for (const auto& entry : entries) {
        if (entry.dir >= dirs.size() || !areaOf[entry.dir]->admits(entry.target) ||
            !isLeftoverOf(entry.staged, entry.target, LeftoverName::Kind::Staged) ||
            (!entry.backup.empty() && !isLeftoverOf(entry.backup, entry.target, LeftoverName::Kind::Backup)))
            return false;
    }
    // Only a directory that holds a target, or one above it, can have been
    // made for it.
    for (const auto& made : madeDirs) {
        if (std::none_of(dirs.begin(), dirs.end(), [&made](const fs::path& dir) { return isWithin(dir, made); }))
            return false;
    }
    return true;
}

std::string StagedRecord::targetList() const
{
    std::string list;
    for (const auto& entry : entries)
        list += (list.empty() ? "" : ", ") + targetPath(entry).string();
    return list;
}

void StagedRecord::finish()
{
    // The renames are made durable before the record goes, and the record
    // goes before the backups: while it is there, every old file is.
    std::set<fs::path> all(dirs.begin(), dirs.end());
    syncDirectories(all, nullptr);
    {
        const DirFd dirFd(m_dir);
        if (dirFd) {
            ::unlinkat(dirFd.get(), m_name.c_str(), 0);
            ::fsync(dirFd.get());
        }
    }
    close();
    std::set<fs::path> held;
    for (const auto& entry : entries) {
        if (entry.backup.empty())
            continue;
        ::unlink(backupPath(entry).c_str());
        held.insert(dirs[entry.dir]);
    }
    // Otherwise a power cut could bring the old keys back.
    syncDirectories(held, nullptr);
}

bool StagedRecord::undo() const
{
    bool restored = true;
    std::vector<std::unique_ptr<DirFd>> dirFds;
    std::vector<int> openErrors;
    for (const auto& dir : dirs) {
        dirFds.push_back(std::make_unique<DirFd>(dir));
        openErrors.push_back(*dirFds.back() ? 0 : errno);
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!*dirFds[it->dir]) {
            // The directory itself is gone: nothing of the change is left
            // in it, unless it cannot be looked at.
            if (openErrors[it->dir] == ENOENT)
                continue;
            Logger::print(Logger::Error, I18n("Cannot open {}", dirs[it->dir].string()),
                          std::strerror(openErrors[it->dir]));
            restored = false;
            continue;
        }
        restored = undoEntry(dirFds[it->dir]->get(), *this, *it) && restored;
    }
    // The record may go only once the old files are back for good.
    std::set<fs::path> existing;
    for (const auto& dir : dirs) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0)
            existing.insert(dir);
    }
    std::string reason;
    if (!syncDirectories(existing, &reason)) {
        Logger::print(Logger::Error, I18n("Cannot flush the directory of a restored file"), reason);
        return false;
    }
    return restored;
}

void StagedRecord::remove()
{
    // Made directories first, innermost first, and the record's own (and
    // those above it) last: a kill in between leaves the record to finish
    // the job, never an empty directory no record names.
    const auto holdsRecord = [this](const fs::path& made) { return !m_dir.empty() && isWithin(m_dir, made); };
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) {
        if (!holdsRecord(*it))
            ::rmdir(it->c_str());
    }
    if (!m_name.empty()) {
        const DirFd dirFd(m_dir);
        if (dirFd) {
            ::unlinkat(dirFd.get(), m_name.c_str(), 0);
            ::fsync(dirFd.get());
        }
    }
    close();
    // rmdir(2) removes a directory only when it is empty: one that another
    // process has put something in since stays.
    for (auto it = madeDirs.rbegin(); it != madeDirs.rend(); ++it) {
        if (holdsRecord(*it))
            ::rmdir(it->c_str());
    }
}

void StagedRecord::release()
{
    close();
}

void StagedRecord::dropFiles() const
{
    std::vector<std::unique_ptr<DirFd>> dirFds;
    for (const auto& dir : dirs)
        dirFds.push_back(std::make_unique<DirFd>(dir));
    for (const auto& entry : entries) {
        if (!*dirFds[entry.dir])
            continue;
        removeName(dirFds[entry.dir]->get(), entry.staged);
        removeName(dirFds[entry.dir]->get(), entry.backup);
    }
}

} // namespace utils
