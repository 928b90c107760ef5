#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace utils {

// The hidden files the library keeps beside a file while it replaces it:
// the new version staged in full, a backup of the old one, and the record
// of a set of replacements (see StagedRecord). Each name carries the id of
// the process that made it, so that a later process can tell what a process
// that is gone left behind from the files of one still at work:
//
//   staged  ".<name>.tmp-<pid>-XXXXXX"
//   backup  ".<name>.old-<pid>", or ".<name>.old-<pid>.<n>" when taken
//   record  ".morvek-subscription.commit-<pid>-<n>"
//
// Earlier versions wrote ".<name>.tmp-XXXXXX" (no owner) and
// ".<name>.old-<pid>-<n>"; both are still recognised.
class LeftoverName {
public:
    enum class Kind { Staged, Backup, Record };

    // The mkostemp(3) template of a staged file for the file name.
    static std::string stagedTemplate(const std::string& name);
    // The first choice of name for a backup of the file name.
    static std::string backup(const std::string& name);
    // The name of this process's record number n.
    static std::string record(unsigned n);

    // What a directory entry is, or nothing when the library did not make
    // it (or it is none of the three).
    static std::optional<LeftoverName> parse(const std::string& entryName);

    Kind kind = Kind::Staged;
    // The process that made it; nothing for an older name without one.
    std::optional<pid_t> owner;
    // The name of the file a staged file or backup stands beside; empty
    // for a record.
    std::string file;
};

} // namespace utils
