// The main function of every test program.
//
// The library keeps process-wide state (configuration, singletons, the HTTP
// library's thread pool, OpenSSL's start-up), and most tests also expect the
// sandbox's fresh directories, so a test case only ever runs in a process of
// its own. CTest starts each case that way; a test program started by hand
// (for example `./test_client`) does the same for itself: it lists the cases
// its filter selects and runs every one in a fresh process of this program,
// inside a fresh sandbox when the program needs one, then sums up. Which
// kind of program it is comes from test_main_kind.h.
#include "support/process.h"
#include "support/runner/test_main_kind.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const SINGLE_ENV = "MS_TEST_SINGLE";
// The exit status of a run whose cases all skipped themselves; CTest's
// skip code (SKIP_RETURN_CODE), by which alone it counts a case skipped.
const int SKIPPED = 77;

// A filter that names exactly one case, as CTest passes it.
bool namesOneCase(const std::string& filter)
{
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

bool runsInThisProcess()
{
    if (const char* single = std::getenv(SINGLE_ENV); single && std::string(single) == "1")
        return true;
    if (ms::test::isChild())
        return true;
    if (::testing::GTEST_FLAG(list_tests))
        return true;
    // Even a single case of a sandboxed program never runs on the machine's
    // own files.
    if (ms::test::programSandboxLauncher && !ms::test::inSandbox())
        return false;
    return namesOneCase(::testing::GTEST_FLAG(filter));
}

// "Suite." lines followed by "  Name" lines, each possibly followed by a
// "  # GetParam() = ..." comment.
std::vector<std::string> parseListing(const std::string& listing)
{
    std::vector<std::string> names;
    std::string suite;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t comment = line.find("  #");
        if (comment != std::string::npos)
            line.erase(comment);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            suite = line;
            continue;
        }
        const size_t name = line.find_first_not_of(' ');
        if (!suite.empty() && name != std::string::npos)
            names.push_back(suite + line.substr(name));
    }
    return names;
}

struct Outcome {
    std::string name;
    int status = -1;
    std::string output;
};

int jobCount()
{
    if (const char* jobs = std::getenv("MS_TEST_JOBS"); jobs && std::atoi(jobs) > 0)
        return std::atoi(jobs);
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

int runEachCaseInItsOwnProcess(const std::vector<std::string>& originalArgs)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::vector<std::string> listArgs{self};
    listArgs.insert(listArgs.end(), originalArgs.begin() + 1, originalArgs.end());
    listArgs.push_back("--gtest_list_tests");
    const auto listing = ms::test::runProcess(listArgs, {std::string(SINGLE_ENV) + "=1"});
    if (listing.status != 0) {
        std::cerr << "cannot list the test cases:\n" << listing.output << std::endl;
        return 1;
    }
    const auto names = parseListing(listing.output);

    // Made once for all cases (and removed when this process ends).
    if (ms::test::programNeedsPki && ms::test::pkiDir().empty()) {
        std::cerr << "the test PKI cannot be made" << std::endl;
        return 1;
    }

    // Each case gets a fresh sandbox, nested in this one when the program
    // was itself started in a sandbox.
    std::vector<std::string> prefix;
    std::vector<std::string> environment{std::string(SINGLE_ENV) + "=1"};
    if (ms::test::programSandboxLauncher)
        prefix.push_back(ms::test::programSandboxLauncher);
    prefix.push_back(self);
    prefix.insert(prefix.end(), originalArgs.begin() + 1, originalArgs.end());

    std::deque<std::string> pending(names.begin(), names.end());
    std::vector<Outcome> outcomes;
    std::mutex mutex;
    auto worker = [&] {
        for (;;) {
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending.empty())
                    return;
                name = pending.front();
                pending.pop_front();
            }
            auto args = prefix;
            args.push_back("--gtest_filter=" + name);
            auto result = ms::test::runProcess(args, environment);
            std::lock_guard<std::mutex> lock(mutex);
            const char* verdict = result.status == 0 ? "passed" : result.status == SKIPPED ? "skipped" : "FAILED";
            std::cout << "[ " << verdict << " ] " << name << std::endl;
            if (result.status != 0 && result.status != SKIPPED)
                std::cout << result.output << std::endl;
            outcomes.push_back({name, result.status, result.output});
        }
    };
    std::vector<std::thread> workers;
    const int jobs = std::min<int>(jobCount(), static_cast<int>(names.size()));
    for (int i = 0; i < jobs; ++i)
        workers.emplace_back(worker);
    for (auto& thread : workers)
        thread.join();

    int failed = 0;
    int skipped = 0;
    for (const auto& outcome : outcomes) {
        failed += outcome.status != 0 && outcome.status != SKIPPED;
        skipped += outcome.status == SKIPPED;
    }
    std::cout << "\n" << outcomes.size() << " cases, each in a process of its own: "
              << outcomes.size() - failed - skipped << " passed, " << skipped << " skipped, "
              << failed << " failed" << std::endl;
    for (const auto& outcome : outcomes)
        if (outcome.status != 0 && outcome.status != SKIPPED)
            std::cout << "  FAILED " << outcome.name << " (status " << outcome.status << ")" << std::endl;
    return failed == 0 ? 0 : 1;
}

// The status tells a skip from a pass: the output cannot, as a case may
// print any text, the runner's own included.
int runHere()
{
    const int status = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (status == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count())
        return SKIPPED;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> originalArgs(argv, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    if (runsInThisProcess())
        return runHere();
    return runEachCaseInItsOwnProcess(originalArgs);
}
