#include "foundation/durable/change_lock.h"

#include "foundation/cancelled_thread.h"
#include "foundation/durable/staged_recovery.h"
#include "foundation/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace utils {
namespace {

// The largest the notes can grow: a few directories per change.
constexpr std::size_t MAX_NOTES = 64 * 1024;

// The state of the process's hold. The lock file is open only while the
// lock is held: a descriptor kept open across fork() would let parent and
// child hold one flock(2) together.
struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool owned = false;
    std::thread::id owner;
    unsigned depth = 0;
    int fd = -1;
    bool noted = false;
    pid_t pid = 0;
};

// Never destroyed: a host's threads may still change files while it exits.
Hold& hold()
{
    static Hold* h = new Hold;
    return *h;
}

std::atomic<long long> g_waitMilliseconds{
    std::chrono::duration_cast<std::chrono::milliseconds>(ChangeLock::DEFAULT_WAIT).count()};

// A child forked while some thread held the lock starts without it: its
// copy of the descriptor is closed (which does not release the parent's
// lock), and the mutex the fork may have caught locked is fresh again.
void beforeFork()
{
    hold().mutex.lock();
}
void afterForkInParent()
{
    hold().mutex.unlock();
}
void afterForkInChild()
{
    Hold& h = hold();
    if (h.fd >= 0)
        ::close(h.fd);
    h.fd = -1;
    h.owned = false;
    h.depth = 0;
    h.noted = false;
    h.pid = ::getpid();
    h.mutex.unlock();
}

void watchForks()
{
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

// Opens (making it when missing) the lock file. Only a regular file counts:
// whatever else stands there (a link, a FIFO, a directory) is no lock of
// ours. O_NONBLOCK keeps a FIFO from holding the open.
int openLockFile(int* error)
{
    const int fd = ::open(ChangeLock::PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        return -1;
    }
    return fd;
}

// flock(2) with a bound: a short nap between tries, growing to 50 ms.
bool lockFile(int fd, std::chrono::steady_clock::time_point deadline, bool wait, int* error)
{
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            *error = errno;
            return false;
        }
        *error = EWOULDBLOCK;
        if (!wait || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
}

std::string readNotes(int fd)
{
    std::string text(MAX_NOTES, '\0');
    const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// One of the library's directories, or a directory above one: the only
// ones a note may make the next holder remove.
bool mayHaveBeenMade(const fs::path& dir, const std::vector<StagedRecovery::Area>& areas)
{
    if (!dir.is_absolute() || dir.lexically_normal() != dir)
        return false;
    for (const auto& area : areas) {
        const fs::path relative = area.dir.lexically_relative(dir);
        if (!relative.empty() && *relative.begin() != "..")
            return true;
    }
    return false;
}

// The directories a killed holder noted go again, innermost first, while
// they are empty (rmdir(2) removes nothing else).
void removeNotedDirectories(int fd, const std::vector<StagedRecovery::Area>& areas)
{
    const std::string notes = readNotes(fd);
    if (notes.empty())
        return;
    std::vector<fs::path> dirs;
    for (std::size_t start = 0, end; (end = notes.find('\n', start)) != std::string::npos; start = end + 1)
        dirs.emplace_back(notes.substr(start, end - start));
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (mayHaveBeenMade(*it, areas) && ::rmdir(it->c_str()) == 0)
            Logger::print(Logger::Info, I18n("Removed {}, left by an interrupted change", it->string()));
    }
    if (::ftruncate(fd, 0) != 0)
        Logger::print(Logger::Error, I18n("Cannot empty {}", ChangeLock::PATH), std::strerror(errno));
}

// What changes that ended half done left is settled before the first
// change of this hold: under the lock, nothing found belongs to a change
// still under way.
void settle(int fd)
{
    try {
        const auto areas = StagedRecovery::libraryAreas();
        StagedRecovery::settleHeld(areas);
        removeNotedDirectories(fd, areas);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"), e.what());
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        Logger::print(Logger::Error, I18n("Cannot recover interrupted changes"));
    }
}

I18n busyFailure()
{
    const auto waited = std::chrono::milliseconds(g_waitMilliseconds.load());
    return I18n("Cannot change the subscription files: another process has been changing them for more than {} "
                "seconds ({} is held)",
                std::to_string((waited.count() + 999) / 1000), ChangeLock::PATH);
}

} // namespace

ChangeLock::ChangeLock(Wait wait)
{
    m_cancellationHeld = ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_cancelState) == 0;
    watchForks();
    Hold& h = hold();
    const auto bound = std::chrono::milliseconds(wait == Wait::None ? 0 : g_waitMilliseconds.load());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        std::unique_lock<std::mutex> guard(h.mutex);
        if (h.pid != ::getpid()) {
            h.pid = ::getpid();
            h.owned = false;
            h.depth = 0;
            h.fd = -1;
        }
        if (h.owned && h.owner == std::this_thread::get_id()) {
            ++h.depth;
            m_held = true;
            m_pid = h.pid;
            return;
        }
        const bool freed = wait == Wait::None ? !h.owned
                                              : h.released.wait_until(guard, deadline, [&h] { return !h.owned; });
        if (!freed) {
            m_busy = true;
            m_failure = busyFailure();
            guard.unlock();
            allowCancellation();
            return;
        }
        h.owned = true;
        h.owner = std::this_thread::get_id();
    }

    int error = 0;
    int fd = openLockFile(&error);
    if (fd >= 0 && !lockFile(fd, deadline, wait == Wait::Bounded, &error)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        m_busy = error == EWOULDBLOCK;
        m_failure = m_busy ? busyFailure()
                           : I18n("Cannot change the subscription files: cannot lock {}: {}", PATH,
                                  std::string(std::strerror(error)));
        {
            std::lock_guard<std::mutex> guard(h.mutex);
            h.owned = false;
            h.released.notify_all();
        }
        allowCancellation();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        h.fd = fd;
        h.depth = 1;
        h.noted = false;
        m_pid = h.pid;
    }
    m_held = true;
    settle(fd);
}

ChangeLock::~ChangeLock()
{
    release();
    allowCancellation();
}

void ChangeLock::allowCancellation()
{
    if (m_cancellationHeld)
        ::pthread_setcancelstate(m_cancelState, nullptr);
    m_cancellationHeld = false;
}

void ChangeLock::release()
{
    if (!m_held)
        return;
    Hold& h = hold();
    std::lock_guard<std::mutex> guard(h.mutex);
    // Taken before a fork, by the parent: not this process's to give up.
    if (m_pid != ::getpid() || h.depth == 0)
        return;
    if (--h.depth > 0)
        return;
    // A holder that finished leaves no notes for the next one.
    if (h.noted && ::ftruncate(h.fd, 0) != 0)
        Logger::print(Logger::Error, I18n("Cannot empty {}", PATH), std::strerror(errno));
    // Unlocked explicitly: a child forked meanwhile may still hold a copy
    // of the descriptor.
    ::flock(h.fd, LOCK_UN);
    ::close(h.fd);
    h.fd = -1;
    h.noted = false;
    h.owned = false;
    h.released.notify_all();
}

bool ChangeLock::heldByThisThread()
{
    Hold& h = hold();
    std::lock_guard<std::mutex> guard(h.mutex);
    return h.pid == ::getpid() && h.owned && h.depth > 0 && h.owner == std::this_thread::get_id();
}

void ChangeLock::setWaitBound(std::chrono::milliseconds bound)
{
    g_waitMilliseconds = bound.count();
}

std::chrono::milliseconds ChangeLock::waitBound()
{
    return std::chrono::milliseconds(g_waitMilliseconds.load());
}

void ChangeLock::noteMadeDirectory(const fs::path& dir)
{
    Hold& h = hold();
    std::lock_guard<std::mutex> guard(h.mutex);
    if (h.fd < 0 || h.pid != ::getpid())
        return;
    const std::string line = dir.string() + "\n";
    const off_t end = ::lseek(h.fd, 0, SEEK_END);
    if (end >= 0 && static_cast<std::size_t>(end) + line.size() <= MAX_NOTES &&
        ::pwrite(h.fd, line.data(), line.size(), end) == static_cast<ssize_t>(line.size()))
        h.noted = true;
}

bool ChangeLock::notesLeft()
{
    struct stat info {};
    return ::lstat(PATH, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

} // namespace utils
