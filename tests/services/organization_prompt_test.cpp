// The organization prompt in hosts of many kinds: what std::cin reads (its
// own descriptor 0, a file buffer of the host's over another descriptor, a
// buffer of the host's own, a string), what descriptor 0 is meanwhile, what
// standard output is, and the host's signals. Each row runs in a forked copy
// of the test process, the host, as std::cin's buffer and
// sync_with_stdio(false) stay for the rest of a process; the test process is
// the person (or front end) who answers late and reads the question late.
// The host reports what the prompt did and what it left, and the CPU time
// the prompt took while it waited.
#include "services/organization_prompt.h"

#include "support/timing.h"

#include <gtest/gtest.h>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// From the question to the answer, or to room on a full standard output.
constexpr auto WAIT = 300ms;
// The CPU time the prompt may take in all: a prompt that spins while it
// waits takes most of the wait (far more than this even on a busy machine),
// one that sleeps a few milliseconds at most.
constexpr auto CPU_BOUND = ms::test::TIME_SCALE > 1 ? 120ms : 60ms;
// And for each signal of a storm: the host's handler, and the kernel's
// delivery, which on a busy virtual machine alone takes 0.1 ms or more.
constexpr auto CPU_PER_SIGNAL = 250us;
// A host still not done after this hangs.
const auto LIMIT = std::chrono::seconds(5 * ms::test::TIME_SCALE);

const std::string QUESTION = "User admin is member of following organizations: org1, org2\nOrganization: ";
const std::string HOST_LINE = "host line\n"; // the host's own output, still in std::cout's buffer
const std::string AFTER = "after\n";         // what the host writes after the prompt
const std::string OUTPUT_ERROR = "Standard output cannot be written";

// What std::cin reads in the host.
enum class Buffer {
    Synced,     // std::cin as it is: synchronised with stdio, reading descriptor 0
    Unsynced,   // std::cin after sync_with_stdio(false), reading descriptor 0
    HostSynced, // a stdio_sync_filebuf of the host's over a C stream of the answer's pipe
    HostFile,   // a stdio_filebuf of the host's over the answer's pipe
    HostOwn,    // a buffer of the host's own over the answer's pipe
    String,     // a std::stringbuf holding the answer
};

// Descriptor 0 while std::cin's buffer is set.
enum class Descriptor0 {
    Answer,   // the answer's pipe itself
    DevNull,  // /dev/null, as for a program started from a desktop
    IdlePipe, // a pipe whose writer says nothing
    Closed,
};

// Standard output of the host.
enum class Output {
    Pipe,             // read by the person at once
    File,             // a regular file
    FullNonBlocking,  // a full pipe, non-blocking, drained only after the wait
    Full,             // a full pipe, blocking, drained only after the wait
    Closed,           // closed all along
    ClosedThenTaken,  // closed when the registration starts, then a file of the host's takes the number
    ReaderGone,       // a pipe whose reader has closed
    HostBuffer,       // std::cout given a std::stringbuf of the host's
    HostBufferFull,   // std::cout given a buffer of the host's that takes the host's line and no more
};

struct Row {
    const char* name = "";
    Buffer buffer = Buffer::Synced;
    Descriptor0 descriptor0 = Descriptor0::Answer;
    Output output = Output::Pipe;
    std::string early; // in the answer's stream before the question
    std::string late;  // typed after the wait
    std::string later; // typed a moment after that
    bool storm = false; // a 1 kHz timer whose handler does not restart system calls, during the prompt
    // A std::cin that throws on every state but good (with a buffer of the
    // host's own, the buffer's own exception).
    bool throwing = false;
    bool blocking = false;       // the host left the answer's descriptor blocking
    bool hostFailedCout = false; // the host left std::cout with badbit
    // Expected:
    bool answered = true;
    std::string answer = "org2";
    std::string error;              // the reason when not answered
    std::string rest = "next line"; // what the host's std::cin reads next

    Row typedEarly(const std::string& text) const
    {
        Row row = *this;
        row.early = text;
        row.late.clear();
        return row;
    }
    Row typedLate(const std::string& first, const std::string& second = {}) const
    {
        Row row = *this;
        row.late = first;
        row.later = second;
        return row;
    }
    Row inAStorm() const
    {
        Row row = *this;
        row.storm = true;
        return row;
    }
    Row throwingStream() const
    {
        Row row = *this;
        row.throwing = true;
        return row;
    }
    Row blockingInput() const
    {
        Row row = *this;
        row.blocking = true;
        return row;
    }
    Row withFailedCout() const
    {
        Row row = *this;
        row.hostFailedCout = true;
        return row;
    }
    Row answering(const std::string& text) const
    {
        Row row = *this;
        row.answer = text;
        return row;
    }
    Row failing(const std::string& reason, const std::string& unread) const
    {
        Row row = *this;
        row.answered = false;
        row.answer.clear();
        row.error = reason;
        row.rest = unread;
        return row;
    }
};

const std::string ANSWER = "org2\nnext line\n";

// The answer comes late; the question goes out at once.
Row input(const char* name, Buffer buffer, Descriptor0 descriptor0, Output output)
{
    Row row;
    row.name = name;
    row.buffer = buffer;
    row.descriptor0 = descriptor0;
    row.output = output;
    row.late = ANSWER;
    return row;
}

// The answer is there at once; the question goes out late or not at all.
Row output(const char* name, Buffer buffer, Output output)
{
    Row row = input(name, buffer, Descriptor0::Answer, output).typedEarly(ANSWER);
    const bool shown = output != Output::Closed && output != Output::ClosedThenTaken &&
                       output != Output::ReaderGone && output != Output::HostBufferFull;
    return shown ? row : row.failing(OUTPUT_ERROR, "org2");
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string unhex(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A buffer of the host's own for std::cout that takes so many bytes and
// then no more, as a full ring buffer of a front end would.
class BoundedBuffer : public std::streambuf {
public:
    explicit BoundedBuffer(std::size_t room)
        : m_room(room)
    {
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()) || m_room == 0)
            return traits_type::eof();
        --m_room;
        return c;
    }

private:
    std::size_t m_room;
};

// A buffer of the host's own over a non-blocking descriptor, as an event
// loop's front end may give std::cin: it tells "nothing there yet" as the
// file buffers do, by throwing with errno saying why, only with an
// exception of its own.
class EventLoopBuffer : public std::streambuf {
public:
    explicit EventLoopBuffer(int fd)
        : m_fd(fd)
    {
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const ssize_t got = ::read(m_fd, m_chunk, sizeof m_chunk);
        if (got > 0) {
            setg(m_chunk, m_chunk, m_chunk + got);
            return traits_type::to_int_type(*gptr());
        }
        if (got == 0)
            return traits_type::eof();
        const int error = errno;
        std::runtime_error failure("nothing to read yet");
        errno = error;
        throw failure;
    }

private:
    int m_fd;
    char m_chunk[7]; // small: the answer comes in several reads
};

volatile sig_atomic_t g_signals = 0;

extern "C" void countSignal(int)
{
    g_signals = g_signals + 1;
}

void storm(bool on)
{
    if (on) {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART
        sigaction(SIGALRM, &action, nullptr);
    }
    itimerval timer{};
    if (on)
        timer.it_interval.tv_usec = timer.it_value.tv_usec = 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

std::chrono::microseconds cpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

// The descriptors a row needs, made before the host is forked.
struct Pipes {
    int answer[2] = {-1, -1};
    int idle[2] = {-1, -1};
    int output[2] = {-1, -1};
    int report[2] = {-1, -1};
    int ready[2] = {-1, -1};
    std::string outputFile;
    std::string takenFile;

    Pipes() = default;
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;
    ~Pipes() { closeAll(); }

    void closeAll()
    {
        for (int* pair : {answer, idle, output, report, ready})
            for (int i = 0; i < 2; ++i)
                closeEnd(pair[i]);
    }
    static void closeEnd(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The host's side of a row: it sets up its streams as the row says, asks,
// reports what happened, and ends. Nothing here may touch GoogleTest.
[[noreturn]] void runHost(const Row& row, Pipes& pipes)
{
    std::map<std::string, std::string> report;
    Pipes::closeEnd(pipes.answer[1]);
    Pipes::closeEnd(pipes.idle[1]);
    Pipes::closeEnd(pipes.output[0]);
    Pipes::closeEnd(pipes.report[0]);
    Pipes::closeEnd(pipes.ready[0]);

    // Standard output.
    switch (row.output) {
    case Output::Pipe:
    case Output::HostBuffer:
    case Output::HostBufferFull:
    case Output::FullNonBlocking:
    case Output::Full:
    case Output::ReaderGone:
        dup2(pipes.output[1], STDOUT_FILENO);
        break;
    case Output::File:
        dup2(open(pipes.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), STDOUT_FILENO);
        break;
    case Output::Closed:
    case Output::ClosedThenTaken:
        close(STDOUT_FILENO);
        break;
    }
    Pipes::closeEnd(pipes.output[1]);
    if (row.output == Output::FullNonBlocking || row.output == Output::Full) {
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        const std::string filler(4096, 'f');
        std::size_t filled = 0;
        ssize_t wrote = 0;
        while ((wrote = ::write(STDOUT_FILENO, filler.data(), filler.size())) > 0)
            filled += static_cast<std::size_t>(wrote);
        while ((wrote = ::write(STDOUT_FILENO, filler.data(), 1)) > 0)
            filled += 1;
        report["filled"] = std::to_string(filled);
        if (row.output == Output::Full)
            fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK);
    }

    // Standard input. The host's event loop made the answer's pipe non-blocking.
    const int answer = pipes.answer[0];
    if (answer >= 0 && !row.blocking)
        fcntl(answer, F_SETFL, fcntl(answer, F_GETFL) | O_NONBLOCK);
    switch (row.descriptor0) {
    case Descriptor0::Answer:
        dup2(answer, STDIN_FILENO);
        break;
    case Descriptor0::DevNull:
        dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
        break;
    case Descriptor0::IdlePipe:
        dup2(pipes.idle[0], STDIN_FILENO);
        break;
    case Descriptor0::Closed:
        close(STDIN_FILENO);
        break;
    }
    std::stringbuf text(row.early);
    EventLoopBuffer own(answer);
    switch (row.buffer) {
    case Buffer::Synced:
        break;
    case Buffer::Unsynced:
        std::ios::sync_with_stdio(false);
        break;
    case Buffer::HostSynced:
        std::cin.rdbuf(new __gnu_cxx::stdio_sync_filebuf<char>(fdopen(answer, "r")));
        break;
    case Buffer::HostFile:
        std::cin.rdbuf(new __gnu_cxx::stdio_filebuf<char>(answer, std::ios::in));
        break;
    case Buffer::HostOwn:
        std::cin.rdbuf(&own);
        break;
    case Buffer::String:
        std::cin.rdbuf(&text);
        break;
    }
    if (row.throwing)
        std::cin.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    // The descriptor whose flags the host set: the answer's, whatever reads it.
    const int inputFlags = answer >= 0 ? fcntl(answer, F_GETFL) : -1;

    std::stringbuf coutText;
    BoundedBuffer bounded(HOST_LINE.size());
    if (row.output == Output::HostBuffer)
        std::cout.rdbuf(&coutText);
    if (row.output == Output::HostBufferFull)
        std::cout.rdbuf(&bounded);
    std::cout << HOST_LINE;
    if (row.hostFailedCout)
        std::cout.setstate(std::ios::badbit);
    OrganizationPrompt::watchStandardStreams();
    if (row.output == Output::ClosedThenTaken)
        open(pipes.takenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); // takes number 1
    const int outputFlags = fcntl(STDOUT_FILENO, F_GETFL);

    // The catalogue is loaded once per process, not while the prompt waits.
    I18n("User {} is member of following organizations:", "admin");
    I18n("Organization: ");
    storm(row.storm);
    std::string got;
    I18n error;
    const auto wallBefore = Clock::now();
    const auto cpuBefore = cpuTime();
    writeAll(pipes.ready[1], "r");
    const bool answered = OrganizationPrompt::ask("admin", {"org1", "org2"}, got, error);
    const auto cpuAfter = cpuTime();
    const auto wallAfter = Clock::now();
    storm(false);
    OrganizationPrompt::forgetStandardStreams();

    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    report["sigpipe_pending"] = std::to_string(sigismember(&pending, SIGPIPE));
    report["answered"] = answered ? "1" : "0";
    report["answer"] = got;
    report["error"] = error.original();
    report["cpu_us"] = std::to_string((cpuAfter - cpuBefore).count());
    report["wall_us"] =
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(wallAfter - wallBefore).count());
    report["signals"] = std::to_string(g_signals);
    report["cin_state"] = std::to_string(std::cin.rdstate());
    report["cout_state"] = std::to_string(std::cout.rdstate());
    report["input_flags_kept"] = answer < 0 || fcntl(answer, F_GETFL) == inputFlags ? "1" : "0";
    report["output_flags_kept"] = fcntl(STDOUT_FILENO, F_GETFL) == outputFlags ? "1" : "0";
    std::string rest;
    try {
        std::getline(std::cin, rest);
    } catch (...) {
        rest = "(the host's stream threw)";
    }
    report["rest"] = rest;
    // The host's std::cout goes on working after a question that was shown.
    if (error.original() != OUTPUT_ERROR && row.output != Output::Closed) {
        std::cout << AFTER << std::flush;
        report["cout_state_after"] = std::to_string(std::cout.rdstate());
    }
    if (row.output == Output::HostBuffer)
        report["cout_text"] = coutText.str();

    std::string lines;
    for (const auto& [key, value] : report)
        lines += key + " " + hex(value) + "\n";
    writeAll(pipes.report[1], lines);
    _exit(0);
}

struct HostRun {
    bool asked = false; // the host came to the prompt
    bool ended = false; // and ended within the limit
    std::map<std::string, std::string> report;
    std::string shown; // what reached standard output
};

// One host under way, and what its person saw of it.
struct Host {
    const Row* row = nullptr;
    Pipes pipes;
    std::string dir;
    pid_t pid = -1;
    Clock::time_point readyAt{};
    int typed = 0; // parts of the late answer written
    std::string reportText;
    HostRun run;
};

std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Makes a row's descriptors and forks its host.
void start(Host& host, const std::vector<std::unique_ptr<Host>>& earlier)
{
    const Row& row = *host.row;
    Pipes& pipes = host.pipes;
    pipes.outputFile = host.dir + "/output";
    pipes.takenFile = host.dir + "/taken";
    const bool made = pipe(pipes.report) == 0 && pipe(pipes.ready) == 0 && pipe(pipes.output) == 0 &&
                      pipe(pipes.idle) == 0 && (row.buffer == Buffer::String || pipe(pipes.answer) == 0);
    EXPECT_TRUE(made);
    if (!made)
        return;
    if (!row.early.empty() && pipes.answer[1] >= 0) {
        EXPECT_TRUE(writeAll(pipes.answer[1], row.early));
    }
    if (row.output == Output::ReaderGone)
        Pipes::closeEnd(pipes.output[0]);
    std::cout.flush();
    std::fflush(nullptr);
    host.pid = fork();
    if (host.pid == 0) {
        // Only its own descriptors: a reader or writer of another row's
        // pipe held here would keep that row's ends from showing.
        for (const auto& other : earlier)
            other->pipes.closeAll();
        runHost(row, pipes);
    }
    EXPECT_GT(host.pid, 0);
    Pipes::closeEnd(pipes.output[1]);
    Pipes::closeEnd(pipes.report[1]);
    Pipes::closeEnd(pipes.ready[1]);
    Pipes::closeEnd(pipes.idle[0]);
    Pipes::closeEnd(pipes.answer[0]);
}

// Reads what fd has; closes it at its end.
void take(int& fd, std::string& text)
{
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    else
        Pipes::closeEnd(fd);
}

// The person of every host at once: answers the wait after the host asked
// (a second part a moment later), reads the output only after the wait,
// and takes the report. False once nothing is left to wait for.
bool playPeople(std::vector<std::unique_ptr<Host>>& hosts, Clock::time_point deadline)
{
    const auto now = Clock::now();
    auto next = deadline;
    std::vector<pollfd> wanted;
    std::vector<std::pair<Host*, int*>> owners;
    const auto watch = [&](Host& host, int& fd) {
        wanted.push_back({fd, POLLIN, 0});
        owners.emplace_back(&host, &fd);
    };
    for (auto& owned : hosts) {
        Host& host = *owned;
        Pipes& pipes = host.pipes;
        if (pipes.ready[0] >= 0) {
            watch(host, pipes.ready[0]);
            continue;
        }
        if (!host.run.asked)
            continue;
        const auto typeAt = host.readyAt + WAIT + host.typed * 50ms;
        if (host.typed < 2 && now >= typeAt) {
            const std::string& part = host.typed == 0 ? host.row->late : host.row->later;
            if (!part.empty()) {
                EXPECT_TRUE(writeAll(pipes.answer[1], part)) << host.row->name;
            }
            ++host.typed;
        }
        if (host.typed < 2)
            next = std::min(next, host.readyAt + WAIT + host.typed * 50ms);
        if (pipes.output[0] >= 0 && now >= host.readyAt + WAIT)
            watch(host, pipes.output[0]);
        else if (pipes.output[0] >= 0)
            next = std::min(next, host.readyAt + WAIT);
        if (pipes.report[0] >= 0)
            watch(host, pipes.report[0]);
    }
    if (wanted.empty() && next == deadline)
        return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    if (poll(wanted.data(), wanted.size(), static_cast<int>(std::max<long long>(left, 0))) <= 0)
        return Clock::now() < deadline;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].revents == 0)
            continue;
        Host& host = *owners[i].first;
        int& fd = *owners[i].second;
        if (&fd == &host.pipes.ready[0]) {
            std::string byte;
            take(fd, byte);
            host.run.asked = byte == "r";
            host.readyAt = Clock::now();
            Pipes::closeEnd(fd);
        } else {
            take(fd, &fd == &host.pipes.report[0] ? host.reportText : host.run.shown);
        }
    }
    return Clock::now() < deadline;
}

// What the host reported and left in its files.
void collect(Host& host, Clock::time_point deadline)
{
    if (host.pid > 0) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(host.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (done == 0) {
            kill(host.pid, SIGKILL);
            waitpid(host.pid, &status, 0);
        } else {
            host.run.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    std::istringstream in(host.reportText);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos)
            host.run.report[line.substr(0, space)] = unhex(line.substr(space + 1));
    }
    const auto fileText = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const Row& row = *host.row;
    if (row.output == Output::File)
        host.run.shown = fileText(host.pipes.outputFile);
    if (row.output == Output::ClosedThenTaken)
        host.run.shown = fileText(host.pipes.takenFile);
    if (host.run.report.count("cout_text"))
        host.run.shown = host.run.report.at("cout_text");
}

// Runs every row's host at once, each in a forked copy of this process.
std::vector<HostRun> runHosts(const std::vector<Row>& rows)
{
    // A forked copy of a process with threads may find their locks taken.
    EXPECT_EQ(threadCount(), 1u);
    // A host that ended early must fail its row, not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const std::string base = fs::temp_directory_path() / ("ms-prompt-" + std::to_string(getpid()));
    std::vector<std::unique_ptr<Host>> hosts;
    for (const Row& row : rows) {
        auto host = std::make_unique<Host>();
        host->row = &row;
        host->dir = base + "/" + std::to_string(hosts.size());
        fs::create_directories(host->dir);
        start(*host, hosts);
        hosts.push_back(std::move(host));
    }
    const auto deadline = Clock::now() + LIMIT;
    while (playPeople(hosts, deadline)) {
    }
    std::vector<HostRun> runs;
    for (auto& host : hosts) {
        collect(*host, deadline);
        runs.push_back(host->run);
    }
    fs::remove_all(base);
    return runs;
}

std::chrono::microseconds reported(const HostRun& run, const std::string& key)
{
    const auto found = run.report.find(key);
    return std::chrono::microseconds(found == run.report.end() ? -1 : std::stoll(found->second));
}

// What every row must show: the host ended in time, and the prompt took
// next to no CPU however long it waited.
bool expectHostEndedCheaply(const Row& row, const HostRun& run)
{
    EXPECT_TRUE(run.asked) << "the host never came to the prompt";
    EXPECT_TRUE(run.ended) << "the prompt still waited " << LIMIT.count() << " s after the answer was there";
    if (!run.asked || !run.ended)
        return false;
    const auto cpu = reported(run, "cpu_us");
    EXPECT_GE(cpu.count(), 0);
    const int signals = std::stoi(run.report.at("signals"));
    EXPECT_LT(cpu, CPU_BOUND + signals * CPU_PER_SIGNAL)
        << "CPU time in " << reported(run, "wall_us").count() << " us with " << signals << " signals";
    if (row.storm) {
        EXPECT_GT(signals, 10);
    }
    EXPECT_EQ(run.report.at("sigpipe_pending"), "0");
    EXPECT_EQ(run.report.at("input_flags_kept"), "1");
    EXPECT_EQ(run.report.at("output_flags_kept"), "1");
    return true;
}

const std::string SPLIT_FIRST = "r\xC3";                                 // ends inside a UTF-8 character
const std::string SPLIT_SECOND = std::string("\xA9s\0\r\nnext line\n", 15); // a NUL and a CR before the newline
const std::string SPLIT_ANSWER = std::string("r\xC3\xA9s\0\r", 6);

const std::vector<Row> INPUT_ROWS = {
        // std::cin as it comes, on the host's non-blocking descriptor 0.
        input("StdinSynced", Buffer::Synced, Descriptor0::Answer, Output::Pipe),
        input("StdinUnsynced", Buffer::Unsynced, Descriptor0::Answer, Output::File),
        input("StdinSyncedToAFile", Buffer::Synced, Descriptor0::Answer, Output::File),
        input("StdinUnsyncedToAPipe", Buffer::Unsynced, Descriptor0::Answer, Output::Pipe),
        // Under a storm of signals, blocking or not, with the line split
        // inside a UTF-8 character and a NUL and a CR in it: the bytes come
        // through exactly.
        input("StdinInAStorm", Buffer::Synced, Descriptor0::Answer, Output::File)
            .typedLate(SPLIT_FIRST, SPLIT_SECOND).inAStorm().answering(SPLIT_ANSWER),
        input("StdinUnsyncedInAStorm", Buffer::Unsynced, Descriptor0::Answer, Output::Pipe)
            .typedLate(SPLIT_FIRST, SPLIT_SECOND).inAStorm().answering(SPLIT_ANSWER),
        input("StdinBlockingInAStorm", Buffer::Synced, Descriptor0::Answer, Output::Pipe)
            .typedLate(SPLIT_FIRST, SPLIT_SECOND).inAStorm().blockingInput().answering(SPLIT_ANSWER),
        input("StdinUnsyncedBlockingInAStorm", Buffer::Unsynced, Descriptor0::Answer, Output::File)
            .typedLate(SPLIT_FIRST, SPLIT_SECOND).inAStorm().blockingInput().answering(SPLIT_ANSWER),
        // The host's own stdio buffers over another descriptor, with
        // descriptor 0 always ready (/dev/null) or never (an idle pipe).
        input("HostSyncedBufferOverDevNull", Buffer::HostSynced, Descriptor0::DevNull, Output::File),
        input("HostSyncedBufferOverIdlePipe", Buffer::HostSynced, Descriptor0::IdlePipe, Output::Pipe),
        input("HostSyncedBufferWithDescriptor0Closed", Buffer::HostSynced, Descriptor0::Closed, Output::Pipe),
        input("HostFileBufferOverDevNull", Buffer::HostFile, Descriptor0::DevNull, Output::Pipe),
        input("HostFileBufferOverIdlePipe", Buffer::HostFile, Descriptor0::IdlePipe, Output::File),
        input("HostFileBufferInAStorm", Buffer::HostFile, Descriptor0::DevNull, Output::File)
            .typedEarly("or").typedLate("g2\nnext line\n").inAStorm(),
        // The 4096-byte bound holds through the host's buffer: no more is
        // taken from its stream.
        input("HostFileBufferTooLong", Buffer::HostFile, Descriptor0::IdlePipe, Output::Pipe)
            .typedLate(std::string(5000, 'o') + "\nnext line\n")
            .failing("The organization typed is too long", std::string(5000 - 4096, 'o')),
        // A buffer of the host's own, which no descriptor is known of.
        input("HostOwnBufferOverDevNull", Buffer::HostOwn, Descriptor0::DevNull, Output::Pipe),
        input("HostOwnBufferWithDescriptor0Closed", Buffer::HostOwn, Descriptor0::Closed, Output::File)
            .typedEarly("or").typedLate("g2\nnext line\n").inAStorm(),
        input("HostOwnBufferThrowing", Buffer::HostOwn, Descriptor0::IdlePipe, Output::Pipe).throwingStream(),
        input("StringWithDescriptor0Closed", Buffer::String, Descriptor0::Closed, Output::Pipe).typedEarly(ANSWER),
};

// The prompt waits on what std::cin actually reads: descriptor 0 when that
// is its buffer's, the host's descriptor when the host gave std::cin a file
// buffer of its own, and on nothing at all (it tries again after a growing
// pause) for any other buffer. Whatever descriptor 0 is meanwhile, the
// answer is read once it comes, at next to no CPU cost, and what follows it
// stays in the host's stream. The rows' hosts run side by side.
TEST(PromptHosts, AnswerIsReadFromWhatStdCinReads)
{
    const std::vector<HostRun> runs = runHosts(INPUT_ROWS);
    for (std::size_t i = 0; i < INPUT_ROWS.size(); ++i) {
        const Row& row = INPUT_ROWS[i];
        const HostRun& run = runs[i];
        SCOPED_TRACE(row.name);
        if (!expectHostEndedCheaply(row, run))
            continue;
        EXPECT_EQ(run.report.at("answered"), row.answered ? "1" : "0");
        EXPECT_EQ(run.report.at("answer"), row.answer);
        EXPECT_EQ(run.report.at("error"), row.error);
        EXPECT_EQ(run.report.at("rest"), row.rest);
        EXPECT_EQ(run.report.at("cin_state"), std::to_string(std::ios::goodbit));
        EXPECT_EQ(run.report.at("cout_state"), "0");
        EXPECT_EQ(run.shown, HOST_LINE + QUESTION + AFTER);
        if (!row.late.empty()) {
            EXPECT_GE(reported(run, "wall_us"), WAIT);
        }
    }
}

const std::vector<Row> OUTPUT_ROWS = {output("FullNonBlockingSynced", Buffer::Synced, Output::FullNonBlocking),
                      output("FullNonBlockingUnsynced", Buffer::Unsynced, Output::FullNonBlocking),
                      output("FullNonBlockingInAStorm", Buffer::Synced, Output::FullNonBlocking).inAStorm(),
                      output("FullPipeInAStormSynced", Buffer::Synced, Output::Full).inAStorm(),
                      output("FullPipeInAStormUnsynced", Buffer::Unsynced, Output::Full).inAStorm(),
                      output("ClosedSynced", Buffer::Synced, Output::Closed),
                      output("ClosedUnsynced", Buffer::Unsynced, Output::Closed),
                      output("ClosedThenTakenByTheHost", Buffer::Synced, Output::ClosedThenTaken),
                      output("ReaderGoneSynced", Buffer::Synced, Output::ReaderGone),
                      output("ReaderGoneUnsynced", Buffer::Unsynced, Output::ReaderGone),
                      output("HostsStringBuffer", Buffer::Synced, Output::HostBuffer),
                      output("HostsFullBuffer", Buffer::Synced, Output::HostBufferFull),
                      output("HostsFailedStdCout", Buffer::Synced, Output::Pipe).withFailedCout()};

// The question reaches standard output whole, after what the host's
// std::cout still held, however long the reader takes and whatever signals
// arrive meanwhile; std::cout and the descriptor's flags stay as the host
// had them, and std::cout goes on working. A question that cannot be shown
// fails the prompt before anything is read. The rows' hosts run side by
// side.
TEST(PromptHosts, QuestionIsShownWhole)
{
    const std::vector<HostRun> runs = runHosts(OUTPUT_ROWS);
    for (std::size_t i = 0; i < OUTPUT_ROWS.size(); ++i) {
        const Row& row = OUTPUT_ROWS[i];
        const HostRun& run = runs[i];
        SCOPED_TRACE(row.name);
        if (!expectHostEndedCheaply(row, run))
            continue;
        EXPECT_EQ(run.report.at("answered"), row.answered ? "1" : "0");
        EXPECT_EQ(run.report.at("answer"), row.answer);
        EXPECT_EQ(run.report.at("error"), row.error);
        EXPECT_EQ(run.report.at("rest"), row.rest);
        EXPECT_EQ(run.report.at("cout_state"),
                  std::to_string(row.hostFailedCout ? std::ios::badbit : std::ios::goodbit));
        const std::size_t filled = run.report.count("filled") ? std::stoul(run.report.at("filled")) : 0;
        if (row.output == Output::Full || row.output == Output::FullNonBlocking) {
            EXPECT_GT(filled, 0u);
            EXPECT_GE(reported(run, "wall_us"), WAIT);
        }
        if (row.hostFailedCout) {
            EXPECT_EQ(run.shown, "");
        } else if (row.answered) {
            EXPECT_EQ(run.report.at("cout_state_after"), std::to_string(std::ios::goodbit));
            EXPECT_EQ(run.shown, std::string(filled, 'f') + HOST_LINE + QUESTION + AFTER);
        } else {
            // The host's own line may reach a descriptor that took the
            // number later; the question never does.
            EXPECT_EQ(run.shown.find("Organization"), std::string::npos) << run.shown;
        }
    }
}

} // namespace
