#pragma once

#include "foundation/i18n.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace utils {

// The library's own lock on changing its files: an exclusive flock(2) on
// one lock file, held by every process of the library from before a change
// stages (or, to change it, reads) its first file until its last rename and
// clean-up, and by clearing while it removes leftovers. Under it no other
// change is under way anywhere on the host, so every record and leftover
// found is one that a change which has ended left behind, whatever process
// id its name carries.
//
// It is taken for the local work only, never across a request to the
// server. Within a process it is re-entrant for the thread that holds it
// (a registration that writes the identity and then its repositories never
// waits on itself), and other threads of the process wait for it like other
// processes do.
//
// The first time a process takes it (each time it goes from free to held),
// it finishes, before anything else, what changes that ended half done
// left (StagedRecovery).
//
//   utils::ChangeLock lock;
//   if (!lock)
//       return failed(lock.failure());
class ChangeLock {
public:
    // Only root can make or open it: /run is root's alone (unlike the
    // world-writable /run/lock), the file is 0600, and it is a local tmpfs
    // on every Debian host.
    static constexpr const char* PATH = "/run/morvek-subscription.lock";
    // Long enough for an import of thousands of entitlements on a slow disk.
    static constexpr std::chrono::seconds DEFAULT_WAIT{60};

    enum class Wait {
        Bounded, // a change: waits for another holder, at most the bound
        None,    // recovery at load and before a call: never waits
    };

    // The calling thread cannot be cancelled from here until the hold is
    // given up (or, when it is not taken, until the constructor returns).
    explicit ChangeLock(Wait wait = Wait::Bounded);
    // Gives up this hold; the lock itself goes once the outermost hold of
    // the thread goes.
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

    explicit operator bool() const { return m_held; }
    bool held() const { return m_held; }
    // Why it was not taken: another process (or thread) held it past the
    // bound (or at all, without waiting), or the lock file cannot be used.
    const I18n& failure() const { return m_failure; }
    // Another holder was in the way (not a lock file that cannot be used).
    bool busy() const { return m_busy; }

    // Whether the calling thread holds it.
    static bool heldByThisThread();

    // How long a change waits; for the library's own tests.
    static void setWaitBound(std::chrono::milliseconds bound);
    static std::chrono::milliseconds waitBound();

    // Notes, before the holder makes it, a directory the holder is about to
    // make: a holder killed before a record names the directory leaves the
    // note, and the next holder removes the directory again while it is
    // empty. Notes live in the lock file, on a tmpfs: they are for kills,
    // and go at a reboot.
    static void noteMadeDirectory(const std::filesystem::path& dir);
    // Whether a holder that did not finish left notes, without taking the
    // lock or making its file.
    static bool notesLeft();

private:
    void release();
    void allowCancellation();

    bool m_held = false;
    bool m_busy = false;
    // Cancellation of the holding thread waits until the hold is given up:
    // a change is never left half done by it, and the lock never stays
    // taken by a thread that unwound.
    bool m_cancellationHeld = false;
    int m_cancelState = 0;
    pid_t m_pid = 0;
    I18n m_failure;
};

} // namespace utils
