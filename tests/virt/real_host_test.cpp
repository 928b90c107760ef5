// The detector on the machine the tests run on, judged against that
// machine's own systemd-detect-virt: the library's own probes (what it
// falls back to where systemd-detect-virt is missing) must reach the same
// container and the same virtual machine. Both answers are printed, so a
// difference on a new build machine can be read off the log.
#include "isolated_host.h"

#include "foundation/parse.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace {

using MorvekSubscription::VirtDetector;
using VT = VirtDetector::VIRT_TYPES;
using virt_test::name;

// systemd-detect-virt's answer with the given option, as the detector's
// value; none when the program is missing.
std::optional<VT> systemdAnswer(const std::string& option)
{
    if (ms::test::runCommand("command -v systemd-detect-virt") != 0)
        return std::nullopt;
    std::string output;
    // It exits with 1 when it finds nothing, after printing "none".
    ms::test::runCommand("(systemd-detect-virt " + option + " 2>/dev/null)", &output);
    return VirtDetector::stringToVirtType(parse::trim(output));
}

TEST(RealHost, OwnProbesAgreeWithSystemdDetectVirt)
{
    const auto overall = systemdAnswer("");
    const auto container = systemdAnswer("--container");
    const auto vm = systemdAnswer("--vm");
    if (!overall || !container || !vm)
        GTEST_SKIP() << "systemd-detect-virt is not installed: nothing to compare with";
    ASSERT_FALSE(VirtDetector::detectLiveCd()) << "a live medium has no answer of systemd-detect-virt to compare";

    // Asked first, its answer is taken as it is.
    EXPECT_EQ(name(VirtDetector::detectViaSystemd()), name(*overall));
    EXPECT_EQ(name(VirtDetector::detectVirtualization()), name(*overall));

    // Without it, the library's own probes decide.
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    ASSERT_EQ(setenv("PATH", "/nonexistent", 1), 0);
    const VT ownContainer = VirtDetector::detectContainer();
    const VT ownVm = VirtDetector::detectVm();
    const VT ownOverall = VirtDetector::detectVirtualization();
    const VT withoutSystemd = VirtDetector::detectViaSystemd();
    setenv("PATH", savedPath.c_str(), 1);

    std::cout << "                  systemd-detect-virt  own probes\n"
              << "container         " << name(*container) << "  " << name(ownContainer) << "\n"
              << "virtual machine   " << name(*vm) << "  " << name(ownVm) << "\n"
              << "overall           " << name(*overall) << "  " << name(ownOverall) << std::endl;
    EXPECT_EQ(name(withoutSystemd), name(VT::NO_ANSWER));
    EXPECT_EQ(name(ownContainer), name(*container));
    EXPECT_EQ(name(ownVm), name(*vm));
    EXPECT_EQ(name(ownOverall), name(*overall));
}

} // namespace
