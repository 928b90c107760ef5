// Running systemd-detect-virt and other programs: found without a shell,
// started without a shell, fed nothing on standard input.
#include "isolated_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace virt_test;
using MorvekSubscription::VirtDetector;

const std::string ECHO_ARGS = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";

std::string show(const std::optional<std::string>& output)
{
    return output ? "value:" + *output : std::string("no value");
}

bool present(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

TEST(VirtExecuteCommand, OutsideTextNeverReachesAShell)
{
    struct Row {
        const char* command;
        const char* args;
        const char* expected;
    };
    const Row rows[] = {
        {"echo-args", "", "value:"},
        {"echo-args", "one  two\tthree", "value:[one][two][three]"},
        {"echo-args", "; touch /run/pwned", "value:[;][touch][/run/pwned]"},
        {"echo-args", "$(touch /run/pwned) `touch /run/pwned` | touch /run/pwned",
         "value:[$(touch][/run/pwned)][`touch][/run/pwned`][|][touch][/run/pwned]"},
        {"echo-args", "'quoted words' \"x\"", "value:['quoted][words'][\"x\"]"},
        {"echo-args; touch /run/pwned", "", "no value"},
        {"echo-args && touch /run/pwned", "", "no value"},
        {"$(touch /run/pwned)", "", "no value"},
        {"touch /run/pwned", "", "no value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " / " + row.args);
        Host host;
        host.programs = {{"echo-args", ECHO_ARGS}};
        std::string command = row.command, args = row.args;
        Outcome outcome = runOnHost(host, [command, args] {
            std::string result = show(VirtDetector::executeCommand(command, args));
            return result + (present("/run/pwned") ? " PWNED" : "");
        });
        VIRT_RUN_OR_RETURN(outcome);
        EXPECT_EQ(outcome.value, row.expected);
    }
}

TEST(VirtExecuteCommand, LooksOnlyInAbsolutePathDirectories)
{
    struct Row {
        const char* name;
        const char* path; // nullptr: PATH unset
        const char* command;
        const char* expected;
    };
    const Row rows[] = {
        {"found in a later directory", "/run/empty:/run/virt-bin", "echo-args", "value:[x]"},
        {"trailing slash on the directory", "/run/virt-bin/", "echo-args", "value:[x]"},
        {"not in PATH", "/run/empty", "echo-args", "no value"},
        {"relative entry is ignored", "virt-bin", "echo-args", "no value"},
        {"empty entry is not the working directory", ":", "echo-args", "no value"},
        {"PATH unset", nullptr, "echo-args", "no value"},
        {"not executable is skipped", "/run/plain:/run/virt-bin", "echo-args", "value:[x]"},
        {"not executable alone", "/run/plain", "echo-args", "no value"},
        {"a directory is no program", "/run/dirs:/run/virt-bin", "echo-args", "value:[x]"},
        {"absolute path", "/run/empty", "/run/virt-bin/echo-args", "value:[x]"},
        {"relative path", "/run/empty", "virt-bin/echo-args", "no value"},
        {"dot path", "/run/empty", "./virt-bin/echo-args", "no value"},
        {"empty command", "/run/virt-bin", "", "no value"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.programs = {{"echo-args", ECHO_ARGS}};
        host.files = {{"/run/empty/", ""},
                      {"/run/plain/echo-args", "#!/bin/sh\necho wrong\n"},
                      {"/run/dirs/echo-args/", ""}};
        std::optional<std::string> path = row.path ? std::optional<std::string>(row.path) : std::nullopt;
        std::string command = row.command;
        Outcome outcome = runOnHost(host, [path, command] {
            if (chdir("/run") != 0)
                return std::string("chdir failed");
            if (path)
                setenv("PATH", path->c_str(), 1);
            else
                unsetenv("PATH");
            return show(VirtDetector::executeCommand(command, "x"));
        });
        VIRT_RUN_OR_RETURN(outcome);
        EXPECT_EQ(outcome.value, row.expected);
    }
}

TEST(VirtExecuteCommand, StandardInputIsDevNull)
{
    Host host;
    host.programs = {{"read-stdin", "#!/bin/sh\necho \"got:$(/bin/cat)\"\n"}};
    Outcome outcome = runOnHost(host, [] {
        // Give the caller's own standard input some data the program must
        // not see.
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], "secret\n", 7) != 7)
            return std::string("pipe failed");
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        return show(VirtDetector::executeCommand("read-stdin", ""));
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, "value:got:\n");
}

TEST(VirtExecuteCommand, WholeOutputWhateverTheExitStatus)
{
    Host host;
    host.programs = {{"big", "#!/bin/sh\n/usr/bin/head -c 200000 /run/virt-data/blob\n"},
                     {"fails", "#!/bin/sh\necho partial\necho oops >&2\nexit 3\n"},
                     {"silent", "#!/bin/sh\nexit 0\n"}};
    host.files = {{"/run/virt-data/blob", std::string(200000, 'z')}};
    Outcome outcome = runOnHost(host, [] {
        auto big = VirtDetector::executeCommand("big", "");
        return std::to_string(big ? big->size() : 0) + " "
               + show(VirtDetector::executeCommand("fails", "")) + " "
               + show(VirtDetector::executeCommand("silent", ""));
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, "200000 value:partial\n value:");
    // The program's standard error is left to the caller's.
    EXPECT_EQ(outcome.err, "oops\n");
}

TEST(VirtDetectViaSystemd, AnswersOnlyWhenTheCommandRuns)
{
    struct Row {
        const char* name;
        Host host;
        const char* expected;
    };
    const Row rows[] = {
        {"missing", {}, "NO_ANSWER"},
        {"not executable", {{{"/run/virt-bin/systemd-detect-virt", "#!/bin/sh\necho kvm\n"}}}, "NO_ANSWER"},
        {"kvm", {{}, {}, std::string("kvm\n")}, "KVM"},
        {"none", {{}, {}, std::string("none\n")}, "NONE"},
        {"empty", {{}, {}, std::string("")}, "CONTAINER_OTHER"},
        {"acrn", {{}, {}, std::string("acrn\n")}, "ACRN"},
        {"vm-other", {{}, {}, std::string("vm-other")}, "VM_OTHER"},
        {"openvz", {{}, {}, std::string("openvz\n")}, "OPENVZ"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome outcome = runOnHost(row.host, [] { return name(VirtDetector::detectViaSystemd()); });
        VIRT_RUN_OR_RETURN(outcome);
        EXPECT_EQ(outcome.value, row.expected);
        // No availability test of our own is printed.
        EXPECT_EQ(outcome.out, "");
    }
}

} // namespace
