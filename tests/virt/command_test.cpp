// Running systemd-detect-virt and other programs: found without a shell,
// started without a shell, fed nothing on standard input.
#include "isolated_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace virt_test;
using MorvekSubscription::VirtDetector;

// A script that prints each argument in brackets, so the splitting is visible: the arguments a and
// "b c" print [a][b c], and no arguments print nothing.
const std::string ECHO_ARGS = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";

// Keeps "no result" apart from "empty result": nullopt gives "no value", an empty string gives
// "value:".
std::string show(const std::optional<std::string>& output)
{
    return output ? "value:" + *output : std::string("no value");
}

bool present(const std::string& path)
{
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    return std::filesystem::exists(path, ec);
}

TEST(VirtExecuteCommand, OutsideTextNeverReachesAShell)
{
    struct Row {
        const char* command;
        const char* args;
        const char* expected;
    };
    // Arguments are split on whitespace only: quotes, ;, $( ), backticks and | arrive as literal
    // words. A command string that contains shell syntax names no program and gives no value.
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
            // A row in which anything created /run/pwned gets " PWNED" appended, so shell
            // interpretation anywhere fails the row visibly.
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
    // Only absolute PATH entries are searched, in order, and an entry is skipped when the name
    // there is not an executable regular file. A command containing a slash is used only when it
    // is absolute.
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
        // /run/plain holds a non-executable echo-args and /run/dirs a directory named echo-args;
        // both must be passed over.
        host.files = {{"/run/empty/", ""},
                      {"/run/plain/echo-args", "#!/bin/sh\necho wrong\n"},
                      {"/run/dirs/echo-args/", ""}};
        std::optional<std::string> path = row.path ? std::optional<std::string>(row.path) : std::nullopt;
        std::string command = row.command;
        Outcome outcome = runOnHost(host, [path, command] {
            // With /run as working directory, the relative rows would reach
            // /run/virt-bin/echo-args, so their "no value" shows that relative names and empty
            // PATH entries are not resolved against it.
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
        // The caller's standard input becomes a pipe that already holds "secret\n" with its write
        // end closed; a program that inherited it would print got:secret.
        if (pipe(fds) != 0 || write(fds[1], "secret\n", 7) != 7)
            return std::string("pipe failed");
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        return show(VirtDetector::executeCommand("read-stdin", ""));
    });
    VIRT_RUN_OR_RETURN(outcome);
    // cat sees end of input at once, so nothing follows "got:".
    EXPECT_EQ(outcome.value, "value:got:\n");
}

TEST(VirtExecuteCommand, WholeOutputWhateverTheExitStatus)
{
    Host host;
    // big writes 200000 bytes, far more than a pipe buffer holds, so the output must be read while
    // the program runs. fails exits 3 after writing to both outputs; silent writes nothing.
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
    // Exit status 3 still yields the output, and a silent program yields an empty value rather
    // than no value.
    EXPECT_EQ(outcome.value, "200000 value:partial\n value:");
    // The program's standard error is left to the caller's.
    EXPECT_EQ(outcome.err, "oops\n");
}

std::vector<int> openDescriptors()
{
    std::vector<int> fds;
    // F_GETFD fails only on a closed descriptor, so comparing two snapshots of 0 to 1023 reveals
    // descriptors left open by a call.
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            fds.push_back(fd);
    }
    return fds;
}

volatile sig_atomic_t heldUp = 0;

// Opening the FIFO for writing lets the background cat finish opening it for reading, so cat exits
// and drops any copy of the output pipe it holds. Called for SIGALRM it also marks the run as held
// up; called with 0 it only releases.
void releaseBackground(int sig)
{
    heldUp = sig != 0;
    int release = open("/run/virt-data/release", O_WRONLY);
    if (release >= 0)
        close(release);
}

// However the program ends, or fails to start, the caller is left with no
// child to reap and no descriptor more than before; a background process
// that the program leaves behind with its own output elsewhere does not
// hold up the read.
TEST(VirtExecuteCommand, LeavesNoChildAndNoDescriptor)
{
    struct Row {
        const char* program;
        const char* expected;
    };
    // Output written before a SIGKILL is still returned. A script with no interpreter line, or
    // with one naming a missing interpreter, fails to start and gives no value.
    const Row rows[] = {
        {"ok", "value:fine\n"},
        {"fails", "value:partial\n"},
        {"killed", "value:before\n"},
        {"no-interpreter-line", "no value"},
        {"missing-interpreter", "no value"},
        {"leaves-background", "value:started\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        Host host;
        host.files = {{"/run/virt-data/", ""}};
        host.programs = {
            {"ok", "#!/bin/sh\necho fine\n"},
            {"fails", "#!/bin/sh\necho partial\nexit 5\n"},
            {"killed", "#!/bin/sh\necho before\nkill -KILL $$\necho after\n"},
            {"no-interpreter-line", "echo hi\n"},
            {"missing-interpreter", "#!/run/no-such-shell\necho hi\n"},
            // The background reader waits for the test to open the FIFO,
            // which happens only after executeCommand has returned.
            {"leaves-background",
             "#!/bin/sh\n(/bin/cat /run/virt-data/release >/dev/null 2>&1 &)\necho started\n"}};
        std::string program = row.program;
        Outcome outcome = runOnHost(host, [program] {
            // An existing FIFO is reused; any other mkfifo error ends the run.
            if (mkfifo("/run/virt-data/release", 0600) != 0 && errno != EEXIST)
                return std::string("mkfifo failed");
            // A read held up by a stray copy of the pipe would wait for the
            // background reader for ever; the alarm releases it and marks
            // the run.
            heldUp = 0;
            signal(SIGALRM, releaseBackground);
            // The 20-second alarm bounds the read; it is cancelled before the checks so it cannot
            // fire during them.
            alarm(20);
            std::vector<int> before = openDescriptors();
            std::string result = show(VirtDetector::executeCommand(program, ""));
            alarm(0);
            if (heldUp)
                result += " HELD UP";
            else if (program == "leaves-background")
                releaseBackground(0);
            errno = 0;
            // waitpid(-1, ..., WNOHANG) fails with ECHILD only when the process has no children at
            // all, so any child, whether exited or still running, shows up. The background cat was
            // started from a subshell and so is not a child of this process.
            if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
                result += " CHILD LEFT";
            if (openDescriptors() != before)
                result += " DESCRIPTORS CHANGED";
            return result;
        });
        VIRT_RUN_OR_RETURN(outcome);
        EXPECT_EQ(outcome.value, row.expected);
    }
}

TEST(VirtDetectViaSystemd, AnswersOnlyWhenTheCommandRuns)
{
    struct Row {
        const char* name;
        Host host;
        const char* expected;
    };
    // The "not executable" row places a script at the program's path in a form that cannot run,
    // giving NO_ANSWER like a missing one. Empty output maps to CONTAINER_OTHER, and "vm-other" is
    // recognised without a trailing newline.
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
