#include "foundation/staged_recovery.h"

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/leftover_name.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "foundation/staged_record.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace utils {
namespace {

// The library's own files in a directory it shares with other programs.
// (Constant-initialised: read while the library loads.)
constexpr const char* OWN_FILE_MARK = "morvek-subscription";

struct Leftover {
    fs::path path;
    LeftoverName name;
    bool shared = false;
};

bool isAlive(pid_t pid)
{
    // kill(2) with no signal only asks; EPERM means someone else's process.
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// The hidden entries of dir that the library made. Only names are read:
// a directory of thousands of certificates costs one listing.
void collect(const StagedRecovery::Area& area, std::vector<Leftover>& found)
{
    DIR* dir = ::opendir(area.dir.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            continue;
        if (auto name = LeftoverName::parse(entry->d_name))
            found.push_back({area.dir / entry->d_name, std::move(*name), area.shared});
    }
    ::closedir(dir);
}

// Undoes (or, when clearing, drops) the change of one record, unless its
// owner is still at work. The files of a record that stays are added to
// kept.
void settle(const fs::path& file, const std::vector<fs::path>& dirs, bool clearing, std::set<fs::path>& kept)
{
    auto record = StagedRecord::takeAbandoned(file);
    if (!record)
        return;
    // Cut short while it was written: nothing was renamed yet, and what
    // was staged or backed up goes with the other leftovers.
    if (!record->complete()) {
        record->remove();
        return;
    }
    if (!record->staysWithin(dirs)) {
        Logger::print(Logger::Error, I18n("Ignored {}: it names files outside the library's directories",
                                          file.string()));
        return;
    }
    if (clearing) {
        record->dropFiles();
        record->remove();
        return;
    }
    if (record->undo()) {
        Logger::print(Logger::Warning, I18n("Rolled back the interrupted change of process {}: {}",
                                            std::to_string(record->owner), record->targetList()));
        record->remove();
        return;
    }
    for (const auto& entry : record->entries) {
        kept.insert(entry.staged);
        kept.insert(entry.backup);
    }
}

bool mayRemove(const Leftover& leftover, bool clearing)
{
    if (leftover.shared && leftover.name.file.find(OWN_FILE_MARK) == std::string::npos)
        return false;
    if (leftover.name.owner)
        return !isAlive(*leftover.name.owner);
    // An older version's name does not say whose it is: only clearing,
    // which removes the files it stood for anyway, takes it.
    return clearing;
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
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"));
    }
}

} // namespace

void StagedRecovery::recover(const std::vector<Area>& areas)
{
    run(areas, Mode::Recover);
}

void StagedRecovery::removeLeftovers(const std::vector<Area>& areas)
{
    run(areas, Mode::Clear);
}

void StagedRecovery::run(const std::vector<Area>& areas, Mode mode)
{
    const bool clearing = mode == Mode::Clear;
    std::vector<fs::path> dirs;
    std::vector<Leftover> found;
    for (const auto& area : areas) {
        dirs.push_back(area.dir);
        // Nothing this process could change: a host program without root
        // (or a read-only file system) leaves it to the next one that can.
        if (::access(area.dir.c_str(), W_OK) == 0)
            collect(area, found);
    }

    // Records first: their backups are the old files they put back.
    std::set<fs::path> kept;
    for (const auto& leftover : found) {
        if (leftover.name.kind == LeftoverName::Kind::Record)
            settle(leftover.path, dirs, clearing, kept);
    }
    for (const auto& leftover : found) {
        if (leftover.name.kind == LeftoverName::Kind::Record || kept.count(leftover.path) > 0 ||
            !mayRemove(leftover, clearing))
            continue;
        if (::unlink(leftover.path.c_str()) == 0)
            Logger::print(Logger::Info, I18n("Removed {}, left by an interrupted change", leftover.path.string()));
    }
}

std::vector<StagedRecovery::Area> StagedRecovery::libraryAreas()
{
    const Config* config = Singleton<Config>::instance();
    std::vector<Area> areas;
    std::set<fs::path> seen;
    const auto add = [&](const std::string& dir, bool shared) {
        const fs::path path = fs::path(dir).lexically_normal();
        if (!dir.empty() && seen.insert(path).second)
            areas.push_back({path, shared});
    };
    add(config->consumerCertDir(), false);
    add(config->entitlementCertDir(), false);
    add(config->intermediateCertDir(), false);
    add(config->repoCertDir(), false);
    add(APT_SOURCES_DIR, true);
    add(APT_CONFIG_DIR, true);
    return areas;
}

void StagedRecovery::recoverLibrary()
{
    guarded([] { recover(libraryAreas()); });
}

void StagedRecovery::removeLibraryLeftovers()
{
    guarded([] { removeLeftovers(libraryAreas()); });
}

} // namespace utils
