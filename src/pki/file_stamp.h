#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace pki {

// What tells one version of a file from another: a file replaced, renamed
// over, rewritten or touched differs in at least one of these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static FileStamp of(const struct stat& status);

    bool operator==(const FileStamp& other) const;
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Nanoseconds since the epoch on the clock that file times are taken from.
std::int64_t realTimeNs();

} // namespace pki
