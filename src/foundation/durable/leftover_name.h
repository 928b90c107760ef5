#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace utils {

// The hidden files the library keeps beside a file while it replaces it:
// the new version staged in full, a backup of the old one, and the record
// of a set of replacements (see StagedRecord). Each name carries the id of
// the process that made it:
//
//   staged   ".<name>.tmp-<pid>-XXXXXX"
//   backup   ".<name>.old-<pid>", or ".<name>.old-<pid>.<n>" when taken
//   record   ".morvek-subscription.commit-<pid>-<n>"
//   set aside ".morvek-subscription.refused-<pid>-<n>[.<m>]": a record that
//            recovery would not follow, kept out of its way for clear()
//
// Earlier versions wrote ".<name>.tmp-XXXXXX" (no owner) and
// ".<name>.old-<pid>-<n>"; both are still recognised. Only numbers a
// process id can be (1 to 4194304, the kernel's largest) count as one, so
// that an administrator's ".cert.pem.old-20240101" is never taken for a
// leftover.
class LeftoverName {
public:
    enum class Kind { Staged, Backup, Record, SetAside };

    // The largest process id a Linux kernel hands out (PID_MAX_LIMIT).
    static constexpr unsigned long MAX_PID = 4194304;

    // The mkostemp(3) template of a staged file for the file name.
    static std::string stagedTemplate(const std::string& name);
    // The first choice of name for a backup of the file name.
    static std::string backup(const std::string& name);
    // The name of this process's record number n.
    static std::string record(unsigned n);
    // Where a refused record goes: its own name with "commit" turned into
    // "refused", and ".<suffix>" after it when suffix is not 0.
    static std::string setAside(const std::string& recordName, unsigned suffix);

    // What a directory entry is, or nothing when the library did not make
    // it (or it is none of these).
    static std::optional<LeftoverName> parse(const std::string& entryName);

    Kind kind = Kind::Staged;
    // The process that made it; nothing for an older name without one.
    std::optional<pid_t> owner;
    // The name of the file a staged file or backup stands beside; empty
    // for a record.
    std::string file;
};

} // namespace utils
