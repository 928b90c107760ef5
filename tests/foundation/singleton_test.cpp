/*
 * Checks that Singleton<T>::instance() builds its object once even when sixteen threads call it at
 * the same time, that a constructor which throws leaves no instance behind so the next call tries
 * again, and that each type argument gets its own instance.
 */
#include "foundation/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_constructed{0};
std::atomic<int> g_failuresLeft{0};

struct Counted {
    Counted()
    {
        // fetch_sub returns the old value, so with g_failuresLeft at 1 only the first construction
        // throws; later ones see 0 or less and succeed.
        if (g_failuresLeft.fetch_sub(1) > 0)
            throw std::runtime_error("constructor failed");
        ++g_constructed;
    }
};

struct Other {};

TEST(SingletonTest, ConstructsOnceAcrossThreads)
{
    g_constructed = 0;
    g_failuresLeft = 1;
    EXPECT_THROW(Singleton<Counted>::instance(), std::runtime_error);
    EXPECT_EQ(g_constructed, 0);

    std::vector<std::thread> threads;
    std::vector<Counted*> seen(16, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = Singleton<Counted>::instance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_constructed, 1);
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    // Each template argument keeps its own instance, so Other's pointer differs from Counted's.
    EXPECT_NE(static_cast<void*>(Singleton<Other>::instance()), static_cast<void*>(seen[0]));
    EXPECT_EQ(Singleton<Other>::instance(), Singleton<Other>::instance());
}

} // namespace
