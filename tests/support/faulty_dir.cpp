/*
 * Makes a directory fail writes for tests: either a small tmpfs is mounted over it and filled to a
 * chosen number of free pages, or it is bind-mounted read-only. snapshotTree records a tree so it
 * can be compared before and after. A FaultyDir holds the mounted path and detaches the mount when
 * destroyed. An empty path means nothing is mounted, and a move leaves the source empty.
 */
#include "support/faulty_dir.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace ms::test {
namespace {

const char* const FILLER = ".ms-test-filler";
// Large enough for every fixture a scenario lays down before fill().
const char* const TMPFS_SIZE = "size=4m";

std::string readFileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Copies what is inside from into the existing directory to, keeping
// kinds, modes and owners.
void copyContents(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        // The copy keeps each relative path, so from/a/b lands at to/a/b; the recursive iterator
        // visits a directory before its contents, so the parent already exists.
        const fs::path copy = to / fs::relative(it->path(), from);
        std::error_code ignored;
        if (S_ISDIR(st.st_mode))
            fs::create_directory(copy, ignored);
        else if (S_ISLNK(st.st_mode))
            fs::copy_symlink(it->path(), copy, ignored);
        else if (S_ISREG(st.st_mode))
            fs::copy_file(it->path(), copy, fs::copy_options::overwrite_existing, ignored);
        else
            continue;
        // Symbolic links get their own owner through lchown but no chmod, because chmod would act
        // on the link's target.
        if (::lchown(copy.c_str(), st.st_uid, st.st_gid) != 0 ||
            (!S_ISLNK(st.st_mode) && ::chmod(copy.c_str(), st.st_mode & 07777) != 0)) {
            // Shows up in the snapshot comparison of the test.
        }
    }
}

} // namespace

FaultyDir FaultyDir::tmpfs(const std::string& dir)
{
    // The old content goes aside first, then comes back onto the tmpfs.
    const fs::path aside = fs::path(dir).parent_path() / (".ms-aside-" + fs::path(dir).filename().string());
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::create_directories(aside, ec);
    if (fs::exists(dir))
        copyContents(dir, aside);
    struct stat st {};
    // The tmpfs root takes dir's current permission bits, or 0755 when dir does not exist; mode
    // 0750 gives the options "size=4m,mode=750".
    const mode_t mode = ::stat(dir.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    const std::string options = std::string(TMPFS_SIZE) + ",mode=" + ([mode] {
                                    std::ostringstream octal;
                                    octal << std::oct << mode;
                                    return octal.str();
                                })();
    fs::create_directories(dir, ec);
    // On a failed mount dir still holds its original content, since it was only copied aside.
    if (::mount("ms-full", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        fs::remove_all(aside, ec);
        return FaultyDir("");
    }
    copyContents(aside, dir);
    fs::remove_all(aside, ec);
    return FaultyDir(dir);
}

FaultyDir FaultyDir::readOnly(const std::string& dir)
{
    // Binding dir onto itself makes a separate mount whose flags can change without affecting the
    // file system beneath.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return FaultyDir("");
    // Read-only is applied by remounting the bind; if that fails the bind is detached, leaving the
    // directory as before.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::umount2(dir.c_str(), MNT_DETACH);
        return FaultyDir("");
    }
    return FaultyDir(dir);
}

FaultyDir FaultyDir::failing(const std::string& dir, bool readOnly, unsigned freePages)
{
    if (readOnly)
        return FaultyDir::readOnly(dir);
    FaultyDir full = tmpfs(dir);
    // When filling fails, the local full is destroyed on return and its destructor unmounts the
    // tmpfs.
    if (full.mounted() && !full.fill(freePages))
        return FaultyDir("");
    return full;
}

FaultyDir::FaultyDir(FaultyDir&& other) noexcept : m_dir(std::move(other.m_dir))
{
    // Clearing the source path stops its destructor from unmounting what this object now owns.
    other.m_dir.clear();
}

FaultyDir::~FaultyDir()
{
    if (!m_dir.empty())
        ::umount2(m_dir.c_str(), MNT_DETACH);
}

bool FaultyDir::fill(unsigned freePages)
{
    if (m_dir.empty())
        return false;
    const std::string filler = m_dir + "/" + FILLER;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::vector<char> chunk(static_cast<size_t>(page), 'x');
    // Write page by page until the file system refuses, then give back as
    // many pages as asked for.
    while (::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) {
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && freePages > 0) {
        // Shrinks the filler to its whole-page size minus freePages pages: 1000 pages written and
        // freePages 3 keep 997.
        const off_t keep = (st.st_size / page - static_cast<off_t>(freePages)) * page;
        ok = keep >= 0 && ::ftruncate(fd, keep) == 0;
    }
    ::close(fd);
    struct statvfs vfs {};
    // Succeeds only when the file system then reports exactly freePages available blocks.
    return ok && ::statvfs(m_dir.c_str(), &vfs) == 0 && vfs.f_bavail == freePages;
}

TreeSnapshot snapshotTree(const std::string& dir)
{
    TreeSnapshot snapshot;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == FILLER)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        EntrySnapshot entry;
        entry.mode = st.st_mode & 07777;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        if (S_ISREG(st.st_mode)) {
            entry.kind = 'f';
            entry.content = readFileBytes(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = 'l';
            entry.content = fs::read_symlink(it->path(), ec).string();
        } else {
            entry.kind = 'o';
        }
        // Keys are paths relative to dir, so two roots with the same layout compare equal.
        snapshot[fs::relative(it->path(), dir).string()] = entry;
    }
    return snapshot;
}

std::string describeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual)
{
    std::ostringstream out;
    for (const auto& [path, entry] : expected) {
        const auto found = actual.find(path);
        // Entries only in expected are reported missing, and entries that differ are reported
        // changed with mode, owner and size before and after. The second loop lists entries found
        // only in actual as added.
        if (found == actual.end())
            out << "missing: " << path << "\n";
        else if (!(found->second == entry))
            out << "changed: " << path << " (mode " << std::oct << entry.mode << " -> " << found->second.mode
                << std::dec << ", owner " << entry.uid << ":" << entry.gid << " -> " << found->second.uid << ":"
                << found->second.gid << ", " << entry.content.size() << " -> " << found->second.content.size()
                << " bytes)\n";
    }
    for (const auto& [path, entry] : actual) {
        if (expected.count(path) == 0)
            out << "added: " << path << "\n";
    }
    return out.str();
}

} // namespace ms::test
