// How CTest counts the cases of the suite's programs: registered the way
// the suite registers its own (support/runner/discover_tests.cmake), in a
// small project of their own, the cases of runner_probe.cpp must count as
// what they did, whatever text they print.
#include "support/pattern.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Test name -> CTest's verdict ("Passed", "Failed", "Skipped", ...), from
// lines like "1/4 Test #1: Suite.Name ......***Failed    0.01 sec".
std::map<std::string, std::string> verdicts(const std::string& output)
{
    std::map<std::string, std::string> found;
    const ms::test::Pattern line(R"(Test +#[0-9]+: (\S+) \.*[ *]*([A-Za-z]+))");
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        if (const std::vector<std::string> match = line.search(text); !match.empty())
            found[match[1]] = match[2];
    }
    return found;
}

TEST(TestRunner, CTestCountsASkipByTheExitStatusAlone)
{
    const std::string work = ms::test::makeTempDir("runner-probe");
    ms::test::writeText(work + "/CMakeLists.txt",
                        "cmake_minimum_required(VERSION 3.16)\n"
                        "project(runner_probe NONE)\n"
                        "enable_testing()\n"
                        "include(\"" MS_DISCOVER_TESTS "\")\n"
                        "add_executable(probe IMPORTED)\n"
                        "set_target_properties(probe PROPERTIES IMPORTED_LOCATION \"" MS_RUNNER_PROBE "\")\n"
                        "ms_discover_tests(probe)\n");
    const auto configured = ms::test::runProcess({MS_CMAKE, "-S", work, "-B", work + "/build"});
    ASSERT_EQ(configured.status, 0) << configured.output;

    const auto run = ms::test::runProcess({MS_CTEST, "--test-dir", work + "/build"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(verdicts(run.output), (std::map<std::string, std::string>{
                                        {"RunnerProbe.PrintsTheSkipTextAndFails", "Failed"},
                                        {"RunnerProbe.PrintsTheSkipTextAndPasses", "Passed"},
                                        {"RunnerProbe.Skips", "Skipped"},
                                        {"RunnerProbe.FailsThenSkips", "Failed"},
                                    }))
        << run.output;
    std::error_code error;
    fs::remove_all(work, error);
}

} // namespace
