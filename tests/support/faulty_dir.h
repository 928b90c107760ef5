#pragma once

#include <sys/types.h>

#include <map>
#include <string>

// Directories that fail writes, for tests of what an operation leaves behind
// when the disk is full or read-only part-way. Both need the sandbox (a
// private mount namespace, as root); the mount is undone when the object
// goes out of scope.
namespace ms::test {

class FaultyDir {
public:
    // A small tmpfs over dir (its old content is hidden while mounted,
    // then copied in, with modes and owners), so that fill() can leave
    // just a few pages free.
    static FaultyDir tmpfs(const std::string& dir);
    // dir bound read-only over itself: its content stays visible.
    static FaultyDir readOnly(const std::string& dir);
    // The two faults the scenario tables use: dir read-only, or a tmpfs
    // over it with only freePages pages left. Not mounted() when it could
    // not be made so.
    static FaultyDir failing(const std::string& dir, bool readOnly, unsigned freePages = 0);

    FaultyDir(FaultyDir&& other) noexcept;
    FaultyDir& operator=(FaultyDir&&) = delete;
    FaultyDir(const FaultyDir&) = delete;
    ~FaultyDir();

    // tmpfs only: takes all free space but freePages pages with one filler
    // file (kept out of snapshots). False when it could not.
    bool fill(unsigned freePages = 0);
    bool mounted() const { return !m_dir.empty(); }

private:
    explicit FaultyDir(std::string dir) : m_dir(std::move(dir)) {}
    std::string m_dir;
};

// Every entry below dir, by path relative to dir: its kind, mode, owner,
// group and content (a link's target). Two snapshots compare equal when
// the tree is the same byte for byte, with modes and owners. The tmpfs
// filler is left out.
struct EntrySnapshot {
    char kind = '?'; // 'f' file, 'd' directory, 'l' link, 'o' other
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;
    bool operator==(const EntrySnapshot& o) const
    {
        return kind == o.kind && mode == o.mode && uid == o.uid && gid == o.gid && content == o.content;
    }
};
using TreeSnapshot = std::map<std::string, EntrySnapshot>;
TreeSnapshot snapshotTree(const std::string& dir);
// A readable account of how two snapshots differ ("" when equal), for
// assertion messages.
std::string describeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual);

} // namespace ms::test
