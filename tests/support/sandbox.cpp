#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (!inSandbox()) {
        ADD_FAILURE() << "re-running a test needs the sandbox";
        return false;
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

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) {
        setenv("MS_TEST_CHILD", "1", 1);
        for (const auto& entry : options.environment)
            putenv(strdup(entry.c_str()));
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

} // namespace

std::string inputLeftAfter(const std::string& line, const std::function<bool()>& fn)
{
    int result[2];
    if (pipe(result) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        close(result[0]);
        int input[2];
        if (setsid() < 0 || pipe(input) != 0
            || write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
        close(input[1]);
        dup2(input[0], STDIN_FILENO);
        const bool ok = fn();
        const std::string left = readAll(STDIN_FILENO);
        if (write(result[1], left.data(), left.size()) != static_cast<ssize_t>(left.size()))
            _exit(2);
        _exit(ok ? 0 : 1);
    }
    close(result[1]);
    const std::string left = readAll(result[0]);
    close(result[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? left : "child failed";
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
