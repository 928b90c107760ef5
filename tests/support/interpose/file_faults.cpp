/*
 * Replaces the libc calls that change files with versions that go straight to the kernel through
 * syscall(), after asking one shared State whether this call is the one the armed fault waits for.
 * Each wrapper passes its kind and its paths, or its descriptor, to consider(), which counts
 * matching calls and picks an Action. guarded() then makes the call, fails it with EIO, pauses
 * before it, or exits after it; KillBefore exits inside consider(). Descriptors created below the
 * watched roots are marked by track(), so later write, fchmod and fchown on them count, and
 * close() clears the mark.
 */
#include "support/interpose/file_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace ms::test::file_faults {
namespace {

const char* const RENAME_ENV = "MS_TEST_RENAME_FAULT";
const char* const LINK_ENV = "MS_TEST_LINK_FAULT";
// Descriptors above this are never counted (none of the tests' are).
constexpr int MAX_TRACKED_FD = 4096;

// Pause drops out of the switch and gets "pause". The environment parser tries only the other four
// names.
const char* name(Fault fault)
{
    switch (fault) {
    case Fault::KillBefore:
        return "kill-before";
    case Fault::KillAfter:
        return "kill-after";
    case Fault::FailAt:
        return "fail-at";
    case Fault::FailFrom:
        return "fail-from";
    case Fault::Pause:
        break;
    }
    return "pause";
}

// calls counts matching calls since the last arm. at is n, kinds is a mask of Calls, and tracked
// is indexed by descriptor number.
struct State {
    std::mutex mutex;
    bool armed = false;
    Fault fault = Fault::KillBefore;
    unsigned kinds = 0;
    unsigned at = 0;
    unsigned calls = 0;
    std::vector<std::string> roots;
    int pauseNotify = -1;
    int pauseResume = -1;
    bool failLinks = false;
    bool failNoReplace = false;
    std::string racedDir;
    std::bitset<MAX_TRACKED_FD> tracked;
};

// Armed from the environment on first use, so that a fresh process counts
// every rename it makes.
State& state()
{
    static State* s = [] {
        auto* created = new State; // never destroyed: calls may come during exit
        // Example: "kill-after:2" arms KillAfter for renames only, at the second one. Text without
        // a colon, or with an unknown name, leaves the state unarmed.
        if (const char* plan = std::getenv(RENAME_ENV)) {
            const std::string text = plan;
            const auto colon = text.find(':');
            for (Fault fault : {Fault::KillBefore, Fault::KillAfter, Fault::FailAt, Fault::FailFrom}) {
                if (colon != std::string::npos && text.substr(0, colon) == name(fault)) {
                    created->armed = true;
                    created->fault = fault;
                    created->kinds = RENAME;
                    created->at = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
                }
            }
        }
        // Any value of the variable, even an empty one, turns failLinks on.
        created->failLinks = std::getenv(LINK_ENV) != nullptr;
        return created;
    }();
    return *s;
}

// The path a descriptor of a directory stands for, joined with name.
std::string resolved(int dirFd, const char* path)
{
    if (path == nullptr)
        return {};
    // Paths are joined as text, not normalised, so "a/../b" stays as it is. The root check in
    // underRoots compares these strings.
    if (path[0] == '/' || dirFd == AT_FDCWD) {
        if (path[0] == '/')
            return path;
        char cwd[PATH_MAX];
        // If getcwd fails, the relative path is returned as it stands.
        return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : std::string(path);
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    char target[PATH_MAX];
    // /proc/self/fd/N is a link to the directory the descriptor is open on. readlink writes no
    // terminator, so the length bounds the string.
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return path;
    return std::string(target, static_cast<size_t>(length)) + "/" + path;
}

bool underRoots(const State& s, const std::string& path)
{
    if (s.roots.empty())
        return true;
    for (const auto& root : s.roots) {
        // Example: root "/data/a" matches "/data/a" and "/data/a/b" but not "/data/ab", because
        // the character after the prefix must be '/'.
        if (path == root || (path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
                             path[root.size()] == '/'))
            return true;
    }
    return false;
}

enum class Action { Proceed, Fail, KillAfter, Pause };

// Whether the call of this kind on these paths (or this descriptor) is the
// one the fault waits for. Kills before the call here.
Action consider(unsigned kind, int dirFd, const char* path, int dirFd2 = AT_FDCWD, const char* path2 = nullptr,
                int fd = -1)
{
    State& s = state();
    // getcwd and readlink in resolved() may change errno. It is restored so that a call that goes
    // ahead leaves the caller's errno untouched.
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.armed || (s.kinds & kind) == 0)
        return Action::Proceed;
    bool counted = false;
    // A descriptor counts only if track() marked it; writes to files opened without O_CREAT never
    // count.
    if (fd >= 0)
        counted = fd < MAX_TRACKED_FD && s.tracked[static_cast<size_t>(fd)];
    else
        counted = underRoots(s, resolved(dirFd, path)) || (path2 != nullptr && underRoots(s, resolved(dirFd2, path2)));
    errno = savedErrno;
    if (!counted)
        return Action::Proceed;
    // Example: with arm(FailAt, 3, RENAME), renames one and two proceed, the third fails, and the
    // fourth proceeds. With FailFrom, the third and every later rename fail.
    const unsigned call = ++s.calls;
    if (s.fault == Fault::FailFrom && call >= s.at)
        return Action::Fail;
    if (call != s.at)
        return Action::Proceed;
    switch (s.fault) {
    case Fault::KillBefore:
        _exit(KILLED);
    case Fault::KillAfter:
        return Action::KillAfter;
    case Fault::FailAt:
    case Fault::FailFrom:
        return Action::Fail;
    case Fault::Pause:
        break;
    }
    return Action::Pause;
}

void pause()
{
    State& s = state();
    int notify = -1;
    int resume = -1;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        notify = s.pauseNotify;
        resume = s.pauseResume;
    }
    // Raw syscalls keep this notify write from going through this file's own write() and being
    // counted. The fds are copied under the lock, and the lock is released before blocking so
    // other threads' wrapped calls are not held. A read of 0, when resumeFd is closed, also ends
    // the wait.
    const char byte = 'p';
    char got = 0;
    (void)::syscall(SYS_write, notify, &byte, 1);
    while (::syscall(SYS_read, resume, &got, 1) < 0 && errno == EINTR) {
    }
}

// Makes the call through make, unless the fault says otherwise.
template <typename Make>
long guarded(Action action, Make make)
{
    // A failed call is never made, so nothing changes on disk.
    if (action == Action::Fail) {
        errno = EIO;
        return -1;
    }
    if (action == Action::Pause)
        pause();
    const long result = make();
    // The change is made, but the caller never sees its result.
    if (action == Action::KillAfter)
        _exit(KILLED);
    return result;
}

// Calls on descriptors opened below the roots count as calls there.
void track(int fd, bool created, int dirFd, const char* path)
{
    if (fd < 0 || fd >= MAX_TRACKED_FD)
        return;
    State& s = state();
    const int savedErrno = errno;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Any earlier mark on a reused descriptor number is overwritten. Only creating opens made
    // while armed, under a root, are marked.
    s.tracked[static_cast<size_t>(fd)] = created && s.armed && underRoots(s, resolved(dirFd, path));
    errno = savedErrno;
}

void untrack(int fd)
{
    if (fd < 0 || fd >= MAX_TRACKED_FD)
        return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tracked[static_cast<size_t>(fd)] = false;
}

int openAt(int dirFd, const char* path, int flags, mode_t mode)
{
    const bool creates = (flags & O_CREAT) != 0;
    // Opens without O_CREAT are neither counted nor faulted.
    const Action action = creates ? consider(CREATE, dirFd, path) : Action::Proceed;
    const int fd = static_cast<int>(guarded(action, [&] { return ::syscall(SYS_openat, dirFd, path, flags, mode); }));
    track(fd, creates, dirFd, path);
    return fd;
}

mode_t modeArgument(int flags, va_list args)
{
    // The mode is read only when the caller must pass it, because reading an absent variadic
    // argument is undefined. It arrives as int by default promotion.
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <typename Function>
Function* next(const char* symbol)
{
    // RTLD_NEXT finds the next definition after this one, which is the library's.
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, symbol));
}

int makeTemp(const char* symbol, char* pattern, int flags, bool withFlags)
{
    // The pattern is resolved before its placeholder is filled in; it lies in the same directory,
    // so the root check gives the same answer.
    const Action action = consider(CREATE, AT_FDCWD, pattern);
    int fd = -1;
    if (withFlags) {
        // Each branch caches its own lookup in a static. The flags form always looks up mkostemp;
        // symbol is used only by the other branch.
        static auto* real = next<int(char*, int)>("mkostemp");
        fd = static_cast<int>(guarded(action, [&] { return real(pattern, flags); }));
    } else {
        static auto* real = next<int(char*)>(symbol);
        fd = static_cast<int>(guarded(action, [&] { return real(pattern); }));
    }
    // The pattern now holds the created name, and the descriptor is marked like any creating open.
    track(fd, true, AT_FDCWD, pattern);
    return fd;
}

} // namespace

void watch(const std::vector<std::string>& roots)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces the roots. Counts and marks stay as they are.
    s.roots = roots;
}

void arm(Fault fault, unsigned n, unsigned kinds)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = true;
    s.fault = fault;
    s.kinds = kinds;
    s.at = n;
    // Counting restarts, and descriptors opened before this call stop counting.
    s.calls = 0;
    s.tracked.reset();
}

void armPause(unsigned n, unsigned kinds, int notifyFd, int resumeFd)
{
    // arm() resets the count first; the two descriptors are set under a second lock.
    arm(Fault::Pause, n, kinds);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pauseNotify = notifyFd;
    s.pauseResume = resumeFd;
}

unsigned callCount()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void armRename(RenameFault fault, unsigned n)
{
    arm(fault, n, RENAME);
}

std::string renameFaultEnvironment(RenameFault fault, unsigned n)
{
    // Example: armRename(KillAfter, 2) gives "MS_TEST_RENAME_FAULT=kill-after:2", which state()
    // parses back in a fresh process.
    return std::string(RENAME_ENV) + "=" + name(fault) + ":" + std::to_string(n);
}

unsigned renameCount()
{
    return callCount();
}

void failLinks(bool fail)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failLinks = fail;
}

std::string failLinksEnvironment()
{
    return std::string(LINK_ENV) + "=1";
}

void failNoReplaceRenames(bool fail)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failNoReplace = fail;
}

void raceMkdir(const std::string& path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.racedDir = path;
}

void disarm()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The roots and the call count stay, so callCount() still reads the last count.
    s.armed = false;
    s.failLinks = false;
    s.failNoReplace = false;
    s.racedDir.clear();
    s.tracked.reset();
}

} // namespace ms::test::file_faults

namespace faults = ms::test::file_faults;
using faults::Action;

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = faults::modeArgument(flags, args);
    va_end(args);
    return faults::openAt(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = faults::modeArgument(flags, args);
    va_end(args);
    return faults::openAt(AT_FDCWD, path, flags, mode);
}

int openat(int dirFd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = faults::modeArgument(flags, args);
    va_end(args);
    return faults::openAt(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = faults::modeArgument(flags, args);
    va_end(args);
    return faults::openAt(dirFd, path, flags, mode);
}

int creat(const char* path, mode_t mode)
{
    // The flags match what creat is defined as, so creat counts as a creating open.
    return faults::openAt(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode)
{
    return faults::openAt(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int mkostemp(char* pattern, int flags)
{
    return faults::makeTemp("mkostemp", pattern, flags, true);
}

int mkstemp(char* pattern)
{
    return faults::makeTemp("mkstemp", pattern, 0, false);
}

int close(int fd)
{
    // The mark is cleared before the descriptor number can be reused by another open.
    faults::untrack(fd);
    return static_cast<int>(::syscall(SYS_close, fd));
}

ssize_t write(int fd, const void* data, size_t size)
{
    // Only the descriptor is passed; it counts only if marked by track().
    const Action action = faults::consider(faults::WRITE, AT_FDCWD, nullptr, AT_FDCWD, nullptr, fd);
    return faults::guarded(action, [&] { return ::syscall(SYS_write, fd, data, size); });
}

int link(const char* from, const char* to) noexcept
{
    auto& s = faults::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The EPERM switch is checked before counting, so links it refuses do not advance the
        // count.
        if (s.failLinks) {
            errno = EPERM;
            return -1;
        }
    }
    const Action action = faults::consider(faults::LINK, AT_FDCWD, to, AT_FDCWD, from);
    return static_cast<int>(
        faults::guarded(action, [&] { return ::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0); }));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
    auto& s = faults::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.failLinks) {
            errno = EPERM;
            return -1;
        }
    }
    const Action action = faults::consider(faults::LINK, toDir, to, fromDir, from);
    return static_cast<int>(
        faults::guarded(action, [&] { return ::syscall(SYS_linkat, fromDir, from, toDir, to, flags); }));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept
{
    auto& s = faults::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Only renames with RENAME_NOREPLACE are refused. rename and renameat pass flags 0, so
        // they never hit this.
        if (s.failNoReplace && (flags & RENAME_NOREPLACE) != 0) {
            errno = EINVAL;
            return -1;
        }
    }
    const Action action = faults::consider(faults::RENAME, toDir, to, fromDir, from);
    return static_cast<int>(
        faults::guarded(action, [&] { return ::syscall(SYS_renameat2, fromDir, from, toDir, to, flags); }));
}

int rename(const char* from, const char* to) noexcept
{
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    return renameat2(fromDir, from, toDir, to, 0);
}

int unlinkat(int dirFd, const char* path, int flags) noexcept
{
    const Action action =
        faults::consider((flags & AT_REMOVEDIR) != 0 ? faults::REMOVE_DIR : faults::UNLINK, dirFd, path);
    return static_cast<int>(faults::guarded(action, [&] { return ::syscall(SYS_unlinkat, dirFd, path, flags); }));
}

int unlink(const char* path) noexcept
{
    return unlinkat(AT_FDCWD, path, 0);
}

int rmdir(const char* path) noexcept
{
    return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

int remove(const char* path) noexcept
{
    // A remove counts once as UNLINK, even when it ends up removing a directory in a second
    // syscall.
    const Action action = faults::consider(faults::UNLINK, AT_FDCWD, path);
    return static_cast<int>(faults::guarded(action, [&] {
        const long removed = ::syscall(SYS_unlinkat, AT_FDCWD, path, 0);
        // errno is read only after a failure. EISDIR means the path is a directory, so it is
        // removed as one.
        if (removed == 0 || errno != EISDIR)
            return removed;
        return ::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
    }));
}

int mkdirat(int dirFd, const char* path, mode_t mode) noexcept
{
    auto& s = faults::state();
    bool raced = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The path is matched as resolved text and cleared on its first match, so the race happens
        // once.
        raced = !s.racedDir.empty() && s.racedDir == faults::resolved(dirFd, path);
        if (raced)
            s.racedDir.clear();
    }
    const Action action = faults::consider(faults::MAKE_DIR, dirFd, path);
    const int result =
        static_cast<int>(faults::guarded(action, [&] { return ::syscall(SYS_mkdirat, dirFd, path, mode); }));
    // When the real mkdir succeeded, the directory stays and the caller is told EEXIST. A real
    // failure is passed on unchanged.
    if (!raced || result != 0)
        return result;
    errno = EEXIST;
    return -1;
}

int mkdir(const char* path, mode_t mode) noexcept
{
    return mkdirat(AT_FDCWD, path, mode);
}

int fchmod(int fd, mode_t mode) noexcept
{
    // Like write, fchmod counts only on a descriptor marked by track().
    const Action action = faults::consider(faults::ATTRIBUTES, AT_FDCWD, nullptr, AT_FDCWD, nullptr, fd);
    return static_cast<int>(faults::guarded(action, [&] { return ::syscall(SYS_fchmod, fd, mode); }));
}

int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    const Action action = faults::consider(faults::ATTRIBUTES, AT_FDCWD, nullptr, AT_FDCWD, nullptr, fd);
    return static_cast<int>(faults::guarded(action, [&] { return ::syscall(SYS_fchown, fd, owner, group); }));
}

int fchownat(int dirFd, const char* path, uid_t owner, gid_t group, int flags) noexcept
{
    const Action action = faults::consider(faults::ATTRIBUTES, dirFd, path);
    return static_cast<int>(
        faults::guarded(action, [&] { return ::syscall(SYS_fchownat, dirFd, path, owner, group, flags); }));
}

int chown(const char* path, uid_t owner, gid_t group) noexcept
{
    return fchownat(AT_FDCWD, path, owner, group, 0);
}

int lchown(const char* path, uid_t owner, gid_t group) noexcept
{
    // Unlike chown, it acts on a link itself rather than on its target.
    return fchownat(AT_FDCWD, path, owner, group, AT_SYMLINK_NOFOLLOW);
}

int chmod(const char* path, mode_t mode) noexcept
{
    const Action action = faults::consider(faults::ATTRIBUTES, AT_FDCWD, path);
    // fchmodat with AT_FDCWD acts on the path as chmod does.
    return static_cast<int>(faults::guarded(action, [&] { return ::syscall(SYS_fchmodat, AT_FDCWD, path, mode); }));
}

} // extern "C"
