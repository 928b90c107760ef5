#pragma once

#include <filesystem>
#include <vector>

namespace utils {

// Finishes what processes that are gone left of their staged file sets:
// every change a record (StagedRecord) says was begun is undone, so that
// its targets hold all their old files again, and the staged files and
// backups a process left without a record (it was killed before it wrote
// one) are removed. Files of a process still at work are never touched:
// its records are locked, and its leftovers carry its process id.
//
// It looks only at the entries of the directories it is given whose names
// begin with a dot, so a directory of thousands of certificates costs one
// listing and nothing more.
class StagedRecovery {
public:
    struct Area {
        std::filesystem::path dir;
        // Other programs keep files here too: only the leftovers of the
        // library's own files are touched.
        bool shared = false;
    };

    // apt's directories that hold the library's sources file and drop-in.
    static constexpr const char* APT_SOURCES_DIR = "/etc/apt/sources.list.d";
    static constexpr const char* APT_CONFIG_DIR = "/etc/apt/apt.conf.d";

    // Undoes the changes left half done in areas and removes what gone
    // processes left staged or backed up there. Each change undone is
    // logged at Warning; a put-back that fails again is logged at Error and
    // its record kept for the next attempt.
    static void recover(const std::vector<Area>& areas);
    // For clearing, after which no key may stay behind in a hidden file:
    // records are dropped without undoing them (the targets go anyway), and
    // leftovers whose names carry no owner (an older version's) go too.
    static void removeLeftovers(const std::vector<Area>& areas);

    // The configured certificate directories and apt's two directories.
    static std::vector<Area> libraryAreas();
    // recover() and removeLeftovers() over the library's areas, for the
    // library's load and the operations that change those directories.
    // Neither throws.
    static void recoverLibrary();
    static void removeLibraryLeftovers();

private:
    enum class Mode { Recover, Clear };
    static void run(const std::vector<Area>& areas, Mode mode);
};

} // namespace utils
