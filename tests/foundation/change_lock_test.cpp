// The change lock itself: held again without waiting by the thread that
// holds it, waited for by other threads and processes (up to the bound),
// never inherited by a forked child, and refused, with its reason, where
// the lock file cannot be used.
#include "foundation/durable/change_lock.h"

#include "support/forked.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using utils::ChangeLock;

namespace {

class ChangeLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ms::test::inSandbox())
            GTEST_SKIP() << "the lock file must be the sandbox's own";
        std::error_code ignored;
        fs::remove_all(ChangeLock::PATH, ignored);
    }
    void TearDown() override
    {
        ChangeLock::setWaitBound(ChangeLock::DEFAULT_WAIT);
        std::error_code ignored;
        fs::remove_all(ChangeLock::PATH, ignored);
    }
    static int tryInCopy(ChangeLock::Wait wait)
    {
        return ms::test::runForked([wait] { return ChangeLock(wait) ? 0 : 1; }, 20000);
    }
};

TEST_F(ChangeLockTest, TheHoldingThreadTakesItAgainAndOthersWait)
{
    ChangeLock::setWaitBound(std::chrono::milliseconds(0));
    {
        const ChangeLock outer;
        ASSERT_TRUE(outer) << outer.failure().str();
        EXPECT_TRUE(ChangeLock::heldByThisThread());
        struct stat info {};
        ASSERT_EQ(::stat(ChangeLock::PATH, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        {
            // A call that makes two changes never waits on itself.
            const ChangeLock inner;
            EXPECT_TRUE(inner);
        }
        EXPECT_TRUE(ChangeLock::heldByThisThread());

        // Another thread of the process waits like another process, and
        // gives up past the bound with the reason.
        bool otherHeld = true;
        bool otherBusy = false;
        std::string reason;
        std::thread other([&] {
            const ChangeLock lock;
            otherHeld = lock.held();
            otherBusy = lock.busy();
            reason = lock.failure().str();
        });
        other.join();
        EXPECT_FALSE(otherHeld);
        EXPECT_TRUE(otherBusy);
        EXPECT_NE(reason.find("another process has been changing them"), std::string::npos) << reason;

        // A forked child does not inherit it: it finds it held.
        EXPECT_EQ(tryInCopy(ChangeLock::Wait::None), 1);
    }
    EXPECT_FALSE(ChangeLock::heldByThisThread());
    EXPECT_EQ(tryInCopy(ChangeLock::Wait::None), 0);

    // Within the bound, a waiting thread gets it once the holder lets go.
    ChangeLock::setWaitBound(std::chrono::seconds(30));
    auto holder = std::make_unique<ChangeLock>();
    ASSERT_TRUE(*holder);
    bool waitedFor = false;
    std::thread waiting([&] { waitedFor = ChangeLock().held(); });
    holder.reset();
    waiting.join();
    EXPECT_TRUE(waitedFor);
}

// A host thread cancelled while it waits for the lock (another process
// holds it) is cancelled only once its hold is over: the lock is never left
// taken by a thread that is gone, and the process can change files again.
TEST_F(ChangeLockTest, ACancelledWaiterLeavesTheLockFree)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const ChangeLock lock;
        const char byte = lock ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);

    bool held = false;
    std::thread waiter([&held] {
        {
            const ChangeLock lock;
            held = lock.held();
        }
        ::pthread_testcancel();
        held = false; // not reached: the cancellation ends the thread here
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_cancel(waiter.native_handle());
    waiter.join();
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);

    EXPECT_TRUE(held) << "the cancelled thread never got the lock";
    const ChangeLock again(ChangeLock::Wait::None);
    EXPECT_TRUE(again) << again.failure().str();
}

// Only a regular file the process may open counts: a link (not followed), a
// FIFO (no open hangs on it), a directory, or a file that only root may open
// for a process without root fails the change with its reason.
TEST_F(ChangeLockTest, ALockFileThatCannotBeUsedFailsTheChange)
{
    const std::string elsewhere = ms::test::makeTempDir("ms-lock") + "/target";
    const struct {
        const char* name;
        std::function<void()> place;
        bool asNobody;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(elsewhere, ChangeLock::PATH); }, false},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo(ChangeLock::PATH, 0600), 0); }, false},
        {"a directory", [] { fs::create_directory(ChangeLock::PATH); }, false},
        {"no root", [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(ChangeLock::PATH, ignored);
        c.place();
        const int status = ms::test::runForked(
            [&c] {
                const gid_t group = static_cast<gid_t>(ms::test::nobodyGid());
                const uid_t user = static_cast<uid_t>(ms::test::nobodyUid());
                if (c.asNobody &&
                    (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0))
                    return 2;
                const ChangeLock lock;
                if (lock || lock.busy())
                    return 3;
                const bool says = lock.failure().str().find("cannot lock /run/morvek-subscription.lock") !=
                                  std::string::npos;
                return says ? 0 : 4;
            },
            20000);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(fs::exists(elsewhere));
    }
}

} // namespace
