#include "foundation/durable/file_writer.h"

#include "foundation/durable/leftover_name.h"
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace utils {

bool writeAll(int fd, const char* data, size_t left)
{
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// Creates the hidden file beside target, lets fill write into it (each
// piece through write, which keeps the fingerprint), then syncs and closes
// it; removes it again when any step fails.
template <typename Fill>
std::optional<StagedFile> stageWith(const fs::path& target, mode_t mode, Fill fill)
{
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    // A leading dot keeps apt (and most other readers of drop-in folders)
    // from picking up the file before it is complete.
    std::string name = (dir / LeftoverName::stagedTemplate(target.filename().string())).string();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');

    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    StagedFile staged;
    staged.path = buffer.data();

    ContentDigest digest;
    const auto write = [fd, &digest](const char* data, size_t size) {
        return digest.update(data, size) && writeAll(fd, data, size);
    };
    struct stat info {};
    bool ok = ::fchmod(fd, mode) == 0 && fill(write) && ::fsync(fd) == 0 && ::fstat(fd, &info) == 0;
    std::optional<Fingerprint> fingerprint;
    if (ok) {
        fingerprint = digest.finish();
        ok = fingerprint.has_value();
    }
    const int savedErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ::unlink(staged.path.c_str());
        errno = savedErrno;
        return std::nullopt;
    }
    staged.fingerprint = *fingerprint;
    staged.device = info.st_dev;
    staged.inode = info.st_ino;
    return staged;
}

std::optional<fs::path> pathOf(const std::optional<StagedFile>& staged)
{
    if (!staged)
        return std::nullopt;
    return staged->path;
}

// The kernel's values of renameat2(2)'s flags, for a C library that does
// not name them.
constexpr unsigned KERNEL_RENAME_NOREPLACE = 1;
constexpr unsigned KERNEL_RENAME_EXCHANGE = 2;

// glibc wraps renameat2 since 2.28; older ones reach the system call only.
int renameAt2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
#if defined(__GLIBC__) && defined(RENAME_NOREPLACE) && defined(RENAME_EXCHANGE)
    static_assert(RENAME_NOREPLACE == KERNEL_RENAME_NOREPLACE && RENAME_EXCHANGE == KERNEL_RENAME_EXCHANGE);
    return ::renameat2(fromDir, from, toDir, to, flags);
#elif defined(SYS_renameat2)
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

int renameNoReplaceAt(int fromDir, const char* from, int toDir, const char* to)
{
    return renameAt2(fromDir, from, toDir, to, KERNEL_RENAME_NOREPLACE);
}

int exchangeNames(const char* from, const char* to)
{
    return renameAt2(AT_FDCWD, from, AT_FDCWD, to, KERNEL_RENAME_EXCHANGE);
}

int renameNoReplace(const char* from, const char* to)
{
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

std::optional<StagedFile> stageContent(const fs::path& target, const std::string& content, mode_t mode)
{
    return stageWith(target, mode, [&content](const auto& write) { return write(content.data(), content.size()); });
}

std::optional<StagedFile> stageContentCopy(const fs::path& target, int sourceFd, mode_t mode)
{
    if (::lseek(sourceFd, 0, SEEK_SET) != 0)
        return std::nullopt;
    return stageWith(target, mode, [sourceFd](const auto& write) {
        bool written = true;
        const bool complete = readPieces(sourceFd, [&](const char* data, size_t size) {
            written = write(data, size);
            return written;
        });
        return complete && written;
    });
}

std::optional<fs::path> stageFile(const fs::path& target, const std::string& content, mode_t mode)
{
    return pathOf(stageContent(target, content, mode));
}

std::optional<fs::path> stageCopy(const fs::path& target, int sourceFd, mode_t mode)
{
    return pathOf(stageContentCopy(target, sourceFd, mode));
}

std::optional<fs::path> stageCopy(const fs::path& target, const fs::path& source, mode_t mode)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return std::nullopt;
    auto staged = stageCopy(target, in, mode);
    const int savedErrno = errno;
    ::close(in);
    errno = savedErrno;
    return staged;
}

std::string failureOf(const fs::path& path)
{
    return path.string() + ": " + std::strerror(errno);
}

bool commitFile(const fs::path& staged, const fs::path& target)
{
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        ::unlink(staged.c_str());
        return false;
    }
    return true;
}

namespace {

// Our own empty claim at target, made by renameOverClaim: the same inode,
// still empty. Anything else that stands there now is someone else's.
bool isOwnClaim(const fs::path& target, const struct stat& claim)
{
    struct stat now {};
    return ::lstat(target.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == claim.st_dev &&
           now.st_ino == claim.st_ino && now.st_size == 0;
}

// Where the file system can neither rename without replacing nor link:
// the name is taken first by an empty file of our own, which fails on any
// existing entry (a dangling link included), and the staged file is then
// renamed over that claim. A claim that is no longer ours is left alone;
// one that the rename did not replace is removed again.
bool renameOverClaim(const fs::path& staged, const fs::path& target)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat claim {};
    const bool known = ::fstat(fd, &claim) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!known) {
        errno = savedErrno; // a claim that cannot be told from another file stays
        return false;
    }
    if (!isOwnClaim(target, claim)) {
        errno = EEXIST;
        return false;
    }
    if (::rename(staged.c_str(), target.c_str()) == 0)
        return true;
    const int renameErrno = errno;
    if (isOwnClaim(target, claim))
        ::unlink(target.c_str());
    errno = renameErrno;
    return false;
}

} // namespace

bool commitNewFile(const fs::path& staged, const fs::path& target)
{
    bool placed = renameNoReplace(staged.c_str(), target.c_str()) == 0;
    // Any other failure may be a file system, kernel or system call filter
    // that cannot rename so (EINVAL on NFS, 9p or FUSE, ENOSYS, EPERM).
    // link(2) keeps the same promise, failing on any existing entry; where
    // there are no hard links either, an empty claim of the name does.
    if (!placed && errno != EEXIST) {
        placed = ::link(staged.c_str(), target.c_str()) == 0;
        if (placed)
            ::unlink(staged.c_str());
        else if (errno != EEXIST)
            placed = renameOverClaim(staged, target);
    }
    if (!placed) {
        const int savedErrno = errno;
        ::unlink(staged.c_str());
        errno = savedErrno;
    }
    return placed;
}

bool writeFileAtomic(const fs::path& target, const std::string& content, mode_t mode)
{
    const auto staged = stageFile(target, content, mode);
    return staged && commitFile(*staged, target);
}

bool writeAll(int fd, const std::string& content)
{
    return writeAll(fd, content.data(), content.size());
}

} // namespace utils
