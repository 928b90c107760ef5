#pragma once

#include "foundation/durable/area.h"

#include <filesystem>
#include <vector>

namespace utils {

// Finishes what changes that ended half done left of their staged file
// sets: every change a record (StagedRecord) says was begun is undone, so
// that its targets hold all their old files again, and the staged files
// and backups a change left without a record (it was killed before it
// wrote one) are removed. It runs under the change lock (ChangeLock), so no
// change is under way anywhere: everything found is settled, whatever
// process id its name carries, and a process id taken again by another
// process keeps nothing.
//
// It looks only at the entries of the directories it is given whose names
// begin with a dot, so a directory of thousands of certificates costs one
// listing and nothing more. A record it will not follow (one naming files
// outside those directories, a FIFO, a file larger than any record, another
// format) is logged once and set aside, with the leftovers of its owner;
// clearing removes them.
class StagedRecovery {
public:
    using Area = utils::Area;

    // apt's directories that hold the library's sources file and drop-in,
    // and the only files of the library there.
    static constexpr const char* APT_SOURCES_DIR = "/etc/apt/sources.list.d";
    static constexpr const char* APT_SOURCES_FILE = "morvek-subscription.list";
    static constexpr const char* APT_CONFIG_DIR = "/etc/apt/apt.conf.d";
    static constexpr const char* APT_CONFIG_FILE = "99-morvek-subscription.conf";

    // Undoes the changes left half done in areas and removes what they left
    // staged or backed up there, under the change lock (waited for). Each
    // change undone is logged at Warning; a put-back that fails again is
    // logged at Error and its record kept for the next attempt, with every
    // file it names.
    static void recover(const std::vector<Area>& areas);
    // For clearing, after which no key may stay behind in a hidden file:
    // records are dropped without undoing them (the targets go anyway), and
    // leftovers whose names carry no owner (an older version's) and records
    // set aside go too.
    static void removeLeftovers(const std::vector<Area>& areas);

    // The configured certificate directories and apt's two directories.
    static std::vector<Area> libraryAreas();
    // For the library's load and the start of its operations: when the
    // library's areas hold anything to settle, takes the change lock
    // without waiting (whose first taking settles them) and otherwise does
    // nothing: a process that cannot take it (another holds it; no root)
    // leaves the work to the next one. Never throws.
    static void recoverLibrary();
    // removeLeftovers() over the library's areas, for clearing and
    // unregistration, which hold the change lock. Never throws.
    static void removeLibraryLeftovers();

    // recover() for a caller that holds the change lock and has no change
    // of its own under way (the lock's first taking).
    static void settleHeld(const std::vector<Area>& areas);

private:
    enum class Mode { Recover, Clear };
    static void run(const std::vector<Area>& areas, Mode mode);
    // run() under the change lock, taken for it (or held already by this
    // thread); a lock that cannot be taken is logged and nothing is done.
    static void runLocked(const std::vector<Area>& areas, Mode mode);
};

} // namespace utils
