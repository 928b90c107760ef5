// Hosts on which a probe must neither block nor exhaust the host.
#include "isolated_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

using namespace virt_test;
using MorvekSubscription::VirtDetector;

volatile sig_atomic_t stuckSeen = 0;

// Releases a probe that is stuck: kills the fake program whose pid it wrote
// down, and opens the FIFO for writing so that a reader blocked in open()
// goes on and sees its end.
void releaseStuck(int)
{
    stuckSeen = 1;
    int fd = open("/run/virt-data/pid", O_RDONLY);
    if (fd >= 0) {
        char buf[32] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0)
            kill(static_cast<pid_t>(std::atoi(buf)), SIGKILL);
    }
    int fifo = open("/run/virt-data/fifo-path", O_RDONLY);
    if (fifo >= 0) {
        char path[256] = {};
        ssize_t n = read(fifo, path, sizeof path - 1);
        close(fifo);
        if (n > 0) {
            int w = open(path, O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
    }
    alarm(1); // again, for a second probe on the same FIFO
}

struct StuckCase {
    const char* name;
    std::optional<std::string> systemd; // body of the fake systemd-detect-virt
    std::string fifo;                   // a path below the root prefix made a FIFO
    std::string expected;
    Files rootFiles = {};
};

void PrintTo(const StuckCase& c, std::ostream* os)
{
    *os << c.name;
}

class VirtNeverBlocks : public testing::TestWithParam<StuckCase> {};

TEST_P(VirtNeverBlocks, DetectionReturnsWithoutHelp)
{
    const StuckCase& c = GetParam();
    Host host;
    host.files = {{"/run/virt-data/", ""}};
    host.rootFiles = c.rootFiles;
    if (c.systemd)
        host.programs = {{"systemd-detect-virt", *c.systemd}};
    std::string fifo = c.fifo.empty() ? "" : ROOT_DIR + c.fifo;
    Outcome outcome = runOnHost(host, [fifo] {
        if (!fifo.empty()) {
            if (!place(fifo, "") || unlink(fifo.c_str()) != 0 || mkfifo(fifo.c_str(), 0600) != 0
                || !place("/run/virt-data/fifo-path", fifo))
                return std::string("fixture failed");
        }
#ifndef __SANITIZE_ADDRESS__
        // A program that printed without end would take all memory: with a
        // bound, an unbounded reader throws instead. (The address
        // sanitizer's reserved memory is far above any such bound.)
        struct rlimit limit {1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        // No SA_RESTART: a blocked open() or read() gives up once released.
        struct sigaction action {};
        action.sa_handler = releaseStuck;
        sigaction(SIGALRM, &action, nullptr);
        alarm(20);
        std::string result;
        try {
            result = name(VirtDetector::detectVirtualization());
        } catch (const std::exception& e) {
            result = std::string("threw ") + e.what();
        }
        alarm(0);
        return result + (stuckSeen ? " HELD UP" : "");
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, VirtNeverBlocks,
    testing::Values(
        StuckCase {"SystemdNeverExits",
                   std::string("#!/bin/sh\necho $$ >/run/virt-data/pid\nexec /bin/sleep 1000\n"), "", "NONE"},
        StuckCase {"SystemdAnswersThenHangs",
                   std::string("#!/bin/sh\necho kvm\necho $$ >/run/virt-data/pid\nexec /bin/sleep 1000\n"), "",
                   "NONE"},
        StuckCase {"SystemdPrintsWithoutEnd",
                   std::string("#!/bin/sh\necho $$ >/run/virt-data/pid\nexec /usr/bin/yes kvm\n"), "", "NONE"},
        StuckCase {"CmdlineIsAFifo", std::nullopt, "/proc/cmdline", "NONE"},
        StuckCase {"DmiProductNameIsAFifo", std::nullopt, "/sys/class/dmi/id/product_name", "NONE"},
        StuckCase {"MountTableIsAFifo", std::nullopt, "/proc/self/mountinfo", "NONE",
                   {{"/proc/cmdline", "boot=live\n"},
                    {"/run/live/", ""},
                    {"/etc/systemd/system/autoinstall.service", ""}}}),
    [](const testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

} // namespace
