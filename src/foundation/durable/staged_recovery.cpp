#include "foundation/durable/staged_recovery.h"

#include "foundation/cancelled_thread.h"
#include "foundation/config.h"
#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"
#include "foundation/durable/leftover_name.h"
#include "foundation/durable/staged_record.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace utils {
namespace {

// Far more records set aside under one name than a host makes; the bound
// only keeps planted names from holding recovery forever.
constexpr unsigned MAX_SET_ASIDE = 100;

struct Leftover {
    std::string name;
    LeftoverName parsed;
};

// One area as recovery sees it: a descriptor of its directory (everything
// is done through it, by name, never following a link) and its hidden
// entries that the library made.
struct OpenArea {
    const StagedRecovery::Area* area = nullptr;
    int fd = -1;
    std::vector<Leftover> found;

    ~OpenArea()
    {
        if (fd >= 0)
            ::close(fd);
    }
    fs::path at(const std::string& name) const { return area->dir / name; }
};

// Where this process can change nothing (a host program without root, a
// read-only file system) the area is left to the next process that can.
// The effective ids count: a set-user-id root host recovers.
bool writable(const fs::path& dir)
{
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The hidden entries of the area that the library made. Only names are
// read: a directory of thousands of certificates costs one listing.
std::vector<Leftover> collect(int fd, const StagedRecovery::Area& area)
{
    std::vector<Leftover> found;
    // Close-on-exec: a program the host starts meanwhile gets no descriptor.
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return found;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return found;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            continue;
        auto name = LeftoverName::parse(entry->d_name);
        if (!name)
            continue;
        // In apt's shared directories only the leftovers of the library's
        // own two files are its own.
        if ((name->kind == LeftoverName::Kind::Staged || name->kind == LeftoverName::Kind::Backup) &&
            !area.admits(name->file))
            continue;
        found.push_back({entry->d_name, std::move(*name)});
    }
    ::closedir(dir);
    // Records in a fixed order, so that a run is the same every time.
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) { return a.name < b.name; });
    return found;
}

std::vector<std::unique_ptr<OpenArea>> openAreas(const std::vector<StagedRecovery::Area>& areas)
{
    std::vector<std::unique_ptr<OpenArea>> opened;
    for (const auto& area : areas) {
        auto open = std::make_unique<OpenArea>();
        open->area = &area;
        open->fd = ::open(area.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (open->fd < 0 || !writable(area.dir))
            continue;
        open->found = collect(open->fd, area);
        opened.push_back(std::move(open));
    }
    return opened;
}

// rename(2) without replacing anything; where the file system cannot
// rename so, a hard link and an unlink keep the same promise.
int moveAside(int dirFd, const char* from, const char* to)
{
    if (renameNoReplaceAt(dirFd, from, dirFd, to) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::linkat(dirFd, from, dirFd, to, 0) != 0)
        return -1;
    return ::unlinkat(dirFd, from, 0);
}

// A record recovery will not follow goes out of its way, once, under a
// name that is no record; what it may have kept stays for clear().
void setAside(const OpenArea& area, const std::string& name, const I18n& why)
{
    for (unsigned suffix = 0; suffix < MAX_SET_ASIDE; ++suffix) {
        const std::string aside = LeftoverName::setAside(name, suffix);
        if (moveAside(area.fd, name.c_str(), aside.c_str()) == 0) {
            Logger::print(Logger::Error,
                          I18n("Ignored {}: {}; it is set aside as {}", area.at(name).string(), why, aside));
            return;
        }
        if (errno != EEXIST)
            break;
    }
    Logger::print(Logger::Error, I18n("Ignored {}: {}", area.at(name).string(), why), std::strerror(errno));
}

void removeLeftover(const OpenArea& area, const std::string& name)
{
    if (::unlinkat(area.fd, name.c_str(), 0) == 0 ||
        (errno == EISDIR && ::unlinkat(area.fd, name.c_str(), AT_REMOVEDIR) == 0))
        Logger::print(Logger::Info, I18n("Removed {}, left by an interrupted change", area.at(name).string()));
}

// What the records of a run keep: files named by a record that stays, and
// every leftover of an owner whose record stays unread.
struct Kept {
    std::set<fs::path> files;
    std::set<pid_t> owners;
    // Owners still at work (an older version's processes, which know no
    // change lock): not even clearing takes their files.
    std::set<pid_t> working;
};

// A record recovery may not follow: clearing removes it (never following
// it); otherwise it is set aside, and its owner's copies stay with it.
void refuse(const OpenArea& area, const Leftover& found, const I18n& why, bool clearing, Kept& kept)
{
    if (clearing) {
        removeLeftover(area, found.name);
        return;
    }
    setAside(area, found.name, why);
    kept.owners.insert(*found.parsed.owner);
}

// Undoes (or, when clearing, drops) the change of one record.
void settle(const OpenArea& area, const Leftover& found, const std::vector<StagedRecovery::Area>& areas,
            bool clearing, Kept& kept)
{
    StagedRecord record;
    I18n why;
    switch (StagedRecord::take(area.fd, area.area->dir, found.name, &record, &why)) {
    case StagedRecord::Reading::Gone:
        return;
    case StagedRecord::Reading::Held:
        // An older version's process still at work: all it has stays.
        kept.working.insert(*found.parsed.owner);
        return;
    case StagedRecord::Reading::Unreadable:
        Logger::print(Logger::Error, I18n("Cannot read {}", area.at(found.name).string()), why);
        kept.owners.insert(*found.parsed.owner);
        return;
    case StagedRecord::Reading::Refused:
        refuse(area, found, why, clearing, kept);
        return;
    case StagedRecord::Reading::CutShort:
        // Its owner was killed while writing it: nothing was renamed yet,
        // and what was staged or backed up goes with the other leftovers.
        record.remove();
        Logger::print(Logger::Info, I18n("Removed {}, left by an interrupted change", area.at(found.name).string()));
        return;
    case StagedRecord::Reading::Taken:
        break;
    }
    if (!record.admittedBy(areas, &why)) {
        record.release();
        refuse(area, found, why, clearing, kept);
        return;
    }
    if (clearing) {
        record.dropFiles();
        record.remove();
        return;
    }
    if (record.undo()) {
        Logger::print(Logger::Warning, I18n("Rolled back the interrupted change of process {}: {}",
                                            std::to_string(record.owner), record.targetList()));
        record.remove();
        return;
    }
    // The old copies this record leads to must outlive the leftover pass,
    // for a later attempt to put them back.
    for (const auto& entry : record.entries) {
        kept.files.insert(record.stagedPath(entry));
        kept.files.insert(record.backupPath(entry));
    }
    kept.owners.insert(*found.parsed.owner);
}

bool mayRemove(const Leftover& leftover, bool clearing, const Kept& kept)
{
    if (!leftover.parsed.owner)
        // An older version's name does not say whose it is: only clearing,
        // which removes the files it stood for anyway, takes it.
        return clearing;
    if (kept.working.count(*leftover.parsed.owner) > 0)
        return false;
    return clearing || kept.owners.count(*leftover.parsed.owner) == 0;
}

template <typename Run>
void guarded(Run run)
{
    // Runs while the library loads and before operations that report
    // through records: nothing may leave here.
    try {
        run();
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"), e.what());
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"));
    }
}

// Whether an area this process may change holds anything recovery would act
// on, looked at without the lock: a name of a record or of a leftover. A
// host program without root lists nothing.
bool anythingToSettle(const std::vector<StagedRecovery::Area>& areas)
{
    for (const auto& area : areas) {
        if (!writable(area.dir))
            continue;
        const int fd = ::open(area.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const auto found = collect(fd, area);
        ::close(fd);
        if (std::any_of(found.begin(), found.end(),
                        [](const Leftover& leftover) { return leftover.parsed.kind != LeftoverName::Kind::SetAside; }))
            return true;
    }
    return false;
}

} // namespace

void StagedRecovery::recover(const std::vector<Area>& areas)
{
    runLocked(areas, Mode::Recover);
}

void StagedRecovery::removeLeftovers(const std::vector<Area>& areas)
{
    runLocked(areas, Mode::Clear);
}

void StagedRecovery::runLocked(const std::vector<Area>& areas, Mode mode)
{
    const ChangeLock lock;
    if (!lock) {
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"), lock.failure());
        return;
    }
    run(areas, mode);
}

void StagedRecovery::settleHeld(const std::vector<Area>& areas)
{
    run(areas, Mode::Recover);
}

void StagedRecovery::run(const std::vector<Area>& areas, Mode mode)
{
    const bool clearing = mode == Mode::Clear;
    const auto opened = openAreas(areas);

    // Records first: their backups are the old files they put back.
    Kept kept;
    for (const auto& area : opened) {
        for (const auto& leftover : area->found) {
            if (leftover.parsed.kind == LeftoverName::Kind::Record)
                settle(*area, leftover, areas, clearing, kept);
            else if (leftover.parsed.kind == LeftoverName::Kind::SetAside && !clearing)
                kept.owners.insert(*leftover.parsed.owner);
        }
    }
    for (const auto& area : opened) {
        for (const auto& leftover : area->found) {
            if (leftover.parsed.kind == LeftoverName::Kind::Record ||
                (leftover.parsed.kind == LeftoverName::Kind::SetAside && !clearing) ||
                kept.files.count(area->at(leftover.name)) > 0 || !mayRemove(leftover, clearing, kept))
                continue;
            removeLeftover(*area, leftover.name);
        }
    }
}

std::vector<StagedRecovery::Area> StagedRecovery::libraryAreas()
{
    const Config* config = Singleton<Config>::instance();
    std::vector<Area> areas;
    std::set<fs::path> seen;
    const auto add = [&](const std::string& dir, bool shared, const char* ownName) {
        // Spelled as a staged set records a target's directory: absolute,
        // normal, with no trailing separator.
        std::error_code error;
        fs::path path = dir.empty() ? fs::path() : fs::absolute(dir, error).lexically_normal();
        if (!path.has_filename() && path.has_relative_path())
            path = path.parent_path();
        if (dir.empty() || error || !seen.insert(path).second)
            return;
        Area area{path, shared, {}};
        if (ownName != nullptr)
            area.ownNames.emplace_back(ownName);
        areas.push_back(std::move(area));
    };
    add(config->consumerCertDir(), false, nullptr);
    add(config->entitlementCertDir(), false, nullptr);
    add(config->intermediateCertDir(), false, nullptr);
    add(config->repoCertDir(), false, nullptr);
    add(APT_SOURCES_DIR, true, APT_SOURCES_FILE);
    add(APT_CONFIG_DIR, true, APT_CONFIG_FILE);
    // Only the hidden files of a save of the configuration killed part-way.
    const fs::path configFile(Config::CONFIG_PATH);
    const std::string configName = configFile.filename().string();
    add(configFile.parent_path().string(), true, configName.c_str());
    return areas;
}

void StagedRecovery::recoverLibrary()
{
    guarded([] {
        if (!ChangeLock::notesLeft() && !anythingToSettle(libraryAreas()))
            return;
        // Its first taking does the work; another process holding it has
        // done it, and does not wait for us.
        const ChangeLock lock(ChangeLock::Wait::None);
    });
}

void StagedRecovery::removeLibraryLeftovers()
{
    guarded([] { removeLeftovers(libraryAreas()); });
}

} // namespace utils
