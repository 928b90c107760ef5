/*
 * Captures a file's device, inode, size and nanosecond modification and change times from a stat
 * result, so two snapshots can be compared for any change. It also reads the real-time clock in
 * the same units.
 */
#include "pki/file_stamp.h"

#include <ctime>

namespace pki {
namespace {

std::int64_t nanoseconds(const timespec& time)
{
    // Seconds are widened before scaling so the product fits in 64 bits; for example, 2 s and 5 ns
    // give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

FileStamp FileStamp::of(const struct stat& status)
{
    FileStamp stamp;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    // These times carry nanosecond fractions where the file system records them, so two writes
    // within one second can still differ.
    stamp.modifiedNs = nanoseconds(status.st_mtim);
    stamp.changedNs = nanoseconds(status.st_ctim);
    return stamp;
}

bool FileStamp::operator==(const FileStamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

std::int64_t realTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

} // namespace pki
