#include "support/sandbox.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace ms::test {
namespace {

const char* const CONFIG_PATH = "/etc/morvek-subscription/common.yaml";

std::string currentTestName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

} // namespace

bool inSandbox()
{
    const char* flag = std::getenv("MS_SANDBOX");
    return flag && std::string(flag) == "1";
}

std::vector<std::string> syslogLines()
{
    std::vector<std::string> lines;
    const char* path = std::getenv("MS_SANDBOX_SYSLOG");
    if (!path)
        return lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string waitForSyslog(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& line : syslogLines())
            if (line.find(needle) != std::string::npos)
                return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

bool isChild()
{
    const char* flag = std::getenv("MS_TEST_CHILD");
    return flag && std::string(flag) == "1";
}

bool rerunInChild(const ChildOptions& options)
{
    return rerunInChildStatus(options) == 0;
}

int rerunInChildStatus(const ChildOptions& options)
{
    if (!inSandbox()) {
        ADD_FAILURE() << "re-running a test needs the sandbox";
        return -1;
    }
    if (options.writeConfig) {
        std::error_code error;
        fs::create_directories(fs::path(CONFIG_PATH).parent_path(), error);
        writeText(CONFIG_PATH, options.config);
    }

    std::vector<std::string> args;
    if (options.uid >= 0) {
        args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(options.uid),
                "--regid=" + std::to_string(options.gid >= 0 ? options.gid : options.uid),
                "--clear-groups", "--"};
    }
    args.push_back(fs::read_symlink("/proc/self/exe").string());
    args.push_back("--gtest_filter=" + currentTestName());
    args.push_back("--gtest_also_run_disabled_tests");

    std::vector<std::string> environment{"MS_TEST_CHILD=1"};
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    const ProcessResult result = runProcess(args, environment);
    std::cout << result.output << std::flush;
    // A re-run that skipped itself (the runner's status 77) skips the test.
    if (result.status == 77) {
        [] { GTEST_SKIP() << "the re-run in a fresh process skipped"; }();
        return 0;
    }
    return result.status;
}

int nobodyUid()
{
    const passwd* pw = getpwnam("nobody");
    return pw ? static_cast<int>(pw->pw_uid) : 65534;
}

int nobodyGid()
{
    const passwd* pw = getpwnam("nobody");
    return pw ? static_cast<int>(pw->pw_gid) : 65534;
}

int runCommand(const std::string& command, std::string* output)
{
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output)
            output->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

const char* const INPUT_CALL_ENV = "MS_TEST_INPUT_CALL";
const char* const INPUT_RESULT_ENV = "MS_TEST_INPUT_RESULT";
const char* const CHILD_FAILED = "child failed";

// Which inputLeftAfter() call of the current test this is, counting from 1.
int inputCallNumber()
{
    static std::string test;
    static int calls = 0;
    const std::string current = currentTestName();
    if (current != test) {
        test = current;
        calls = 0;
    }
    return ++calls;
}

// What the host program's standard input stream still holds: its buffered
// part first, then the rest of the descriptor. Read through std::cin, since
// a line the host already took from the stream is not "left", while what
// the stream buffered beyond it is.
std::string restOfStandardInput()
{
    std::string text;
    char buffer[256];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0)
        text.append(buffer, static_cast<size_t>(std::cin.gcount()));
    return text;
}

// Runs fn with /dev/null as standard input. The end of input fn may meet
// there is forgotten afterwards, by std::cin and by stdio alike, so that the
// standard input given back reads again.
bool withoutInput(const std::function<bool()>& fn)
{
    const int saved = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0)
        return false;
    close(null);
    const bool ok = fn();
    dup2(saved, STDIN_FILENO);
    close(saved);
    std::clearerr(stdin);
    std::cin.clear();
    return ok;
}

// The re-run's side: the call the parent asked about runs fn with the
// parent's pipe as standard input, reports and ends the process. Earlier
// calls run without input, so they leave the line for that call (the
// parent checks each of them in a re-run of its own).
std::string answerInputCall(int call, int wanted, const std::string& line,
                            const std::function<bool()>& fn)
{
    if (call != wanted)
        return withoutInput(fn) ? line : CHILD_FAILED;
    const bool ok = fn();
    const std::string left = restOfStandardInput();
    if (const char* result = std::getenv(INPUT_RESULT_ENV))
        writeText(result, (ok ? "1" : "0") + left);
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
}

} // namespace

std::string inputLeftAfter(const std::string& line, const std::function<bool()>& fn)
{
    const int call = inputCallNumber();
    if (const char* wanted = std::getenv(INPUT_CALL_ENV))
        return answerInputCall(call, std::atoi(wanted), line, fn);

    // fn runs in a fresh run of the current test (exec, not a forked copy
    // of this process, whose threads could hold locks fn needs), in a new
    // session without a controlling terminal and with line waiting on its
    // standard input.
    const std::string work = makeTempDir("input-left");
    const std::string resultFile = work + "/result";
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return "pipe failed";
    if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(input[0]);
        close(input[1]);
        return "pipe failed";
    }
    close(input[1]);

    std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(),
                                  "--gtest_filter=" + currentTestName(),
                                  "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env = environmentWith({std::string(INPUT_CALL_ENV) + "=" + std::to_string(call),
                                                    std::string(INPUT_RESULT_ENV) + "=" + resultFile,
                                                    "MS_TEST_SINGLE=1"});
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (rc != 0)
        return "spawn failed";

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string result = readText(resultFile);
    std::error_code error;
    fs::remove_all(work, error);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.empty() || result[0] != '1')
        return CHILD_FAILED;
    return result.substr(1);
}

std::string makeTempDir(const std::string& prefix)
{
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / (prefix + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return pattern;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

} // namespace ms::test
