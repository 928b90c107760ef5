/*
 * Checks that utils::isRoot tells root from an unprivileged user: when not root it returns false
 * and fills the message it is given, and its handler can be replaced. Also checks that an AtReturn
 * guard runs only the last action it was given, once, when its scope ends.
 */
#include "foundation/at_return.h"
#include "foundation/root.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

TEST(RootTest, DefaultFollowsTheRealUserId)
{
    // The first run expects root, then reruns itself as the nobody user and group; that child run
    // takes the branch below.
    if (!ms::test::isChild()) {
        I18n message("unchanged");
        EXPECT_TRUE(utils::isRoot(message));
        EXPECT_EQ(message.original(), "unchanged");

        ms::test::ChildOptions options;
        options.writeConfig = false;
        options.uid = ms::test::nobodyUid();
        options.gid = ms::test::nobodyGid();
        EXPECT_TRUE(ms::test::rerunInChild(options));
        return;
    }
    I18n message;
    EXPECT_FALSE(utils::isRoot());
    EXPECT_FALSE(utils::isRoot(message));
    EXPECT_EQ(message.original(), "Insufficient user privileges (use sudo)");
}

TEST(RootTest, HandlerCanBeReplaced)
{
    utils::setIsRoot([] { return false; });
    EXPECT_FALSE(utils::isRoot());
    utils::setIsRoot([] { return true; });
    EXPECT_TRUE(utils::isRoot());
    // An empty handler is kept as it is, so calling isRoot afterwards throws
    // std::bad_function_call.
    utils::setIsRoot({});
    EXPECT_THROW(utils::isRoot(), std::bad_function_call);
}

TEST(AtReturnTest, RunsOnlyTheLastActionOnceAndNeverThrows)
{
    int first = 0, second = 0, last = 0;
    {
        utils::AtReturn empty;
        utils::AtReturn guard([&] { ++first; });
        guard.set([&] { ++second; });
        guard.set([&] { ++last; });
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(last, 1);

    bool ran = false;
    // The throwing action still runs, but its exception never leaves the guard's destructor.
    EXPECT_NO_THROW({
        utils::AtReturn guard([&] {
            ran = true;
            throw std::runtime_error("cleanup failed");
        });
    });
    EXPECT_TRUE(ran);
}

} // namespace
