// Cases of a program that no CTest run lists (see test_runner): the runner
// test registers them in a project of its own the way the suite registers
// its cases, and looks at how CTest counts each.
#include <gtest/gtest.h>

#include <iostream>

namespace {

const char* const SKIP_LINE = "[  SKIPPED ] RunnerProbe.";

TEST(RunnerProbe, PrintsTheSkipTextAndFails)
{
    std::cout << SKIP_LINE << "PrintsTheSkipTextAndFails (0 ms)" << std::endl;
    ADD_FAILURE() << "fails on purpose";
}

TEST(RunnerProbe, PrintsTheSkipTextAndPasses)
{
    std::cout << SKIP_LINE << "PrintsTheSkipTextAndPasses (0 ms)" << std::endl;
}

TEST(RunnerProbe, Skips)
{
    GTEST_SKIP() << "skips on purpose";
}

TEST(RunnerProbe, FailsThenSkips)
{
    ADD_FAILURE() << "fails on purpose";
    GTEST_SKIP() << "skips after the failure";
}

} // namespace
