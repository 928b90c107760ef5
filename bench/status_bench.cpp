// Product status against a bare OpenSSL loop (open, PEM_read_X509, walk the
// extensions) over the same entitlement certificates, for several directory
// sizes. Runs inside the test sandbox, which lays fresh directories over the
// library's paths; the certificates are made there with the test PKI.
//
//   build/tests/sandbox build/bench/ms_status_bench [--sizes=10,100,1000,5000]
//                       [--repetitions=5] [Google Benchmark flags]
//
// Every measurement runs in a fresh process (this program again, with
// --child), so "first" really is the first status call of a process and
// the peak memory is that process's own.
#include "morvek-subscription/morvek_subscription.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string ENTITLEMENT_DIR = "/etc/pki/entitlement";
const std::string PRODUCT_DIR = "/usr/share/morvek-subscription/product";
// On the same file system as the entitlement directory, so that a corpus
// moves in by renaming its directory.
const std::string CORPUS_ROOT = "/etc/pki/ms-bench";

// Installed products; the entitlements also cover a few that are not.
constexpr int INSTALLED_PRODUCTS = 20;
constexpr int ENTITLED_PRODUCTS = 25;

std::string productId(int i)
{
    char id[8];
    std::snprintf(id, sizeof id, "B%02d", i + 1);
    return id;
}

std::string productName(int i)
{
    return "MLServer Standard " + std::to_string(i + 1);
}

using Clock = std::chrono::steady_clock;

// Any failed measurement fails the run, so that a benchmark that no longer
// measures what it should does not pass unnoticed.
bool g_failed = false;

void fail(benchmark::State& state, const std::string& why)
{
    g_failed = true;
    state.SkipWithError(why.c_str());
}

long long nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// --- what the child processes measure -----------------------------------

bool statusCovered(const std::string& id)
{
    const auto status = MorvekSubscription::productStatus(id);
    if (status.code != MorvekSubscription::ProductStatus::Installed) {
        std::cerr << "product " << id << " is not covered: " << status.message << std::endl;
        return false;
    }
    return true;
}

// The loop a program would write that parses every certificate file of the
// directory in full and looks at each extension.
long bareLoop()
{
    long sink = 0;
    DIR* dir = opendir(ENTITLEMENT_DIR.c_str());
    if (!dir)
        return -1;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0 &&
            name.find("-key.pem") == std::string::npos)
            names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        FILE* file = std::fopen((ENTITLEMENT_DIR + "/" + name).c_str(), "rb");
        if (!file)
            continue;
        X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        if (!x509)
            continue;
        const int count = X509_get_ext_count(x509);
        for (int i = 0; i < count; ++i) {
            X509_EXTENSION* extension = X509_get_ext(x509, i);
            sink += OBJ_obj2nid(X509_EXTENSION_get_object(extension));
            sink += ASN1_STRING_length(X509_EXTENSION_get_data(extension));
        }
        X509_free(x509);
    }
    return sink;
}

int runChild(const std::string& mode)
{
    if (mode == "first") {
        const auto start = Clock::now();
        const bool ok = statusCovered(productId(0));
        std::cout << nanosecondsSince(start) << std::endl;
        return ok ? 0 : 1;
    }
    if (mode == "bare") {
        const auto start = Clock::now();
        const long sink = bareLoop();
        std::cout << nanosecondsSince(start) << std::endl;
        return sink > 0 ? 0 : 1;
    }
    if (mode == "twenty") {
        // A host program that shows every installed product.
        const auto start = Clock::now();
        bool ok = statusCovered(productId(0));
        const long long first = nanosecondsSince(start);
        for (int i = 1; i < INSTALLED_PRODUCTS; ++i)
            MorvekSubscription::productStatus(productId(i));
        const long long all = nanosecondsSince(start);
        std::cout << first << " " << all << std::endl;
        return ok ? 0 : 1;
    }
    std::cerr << "unknown child mode " << mode << std::endl;
    return 2;
}

// --- the parent ----------------------------------------------------------

struct ChildRun {
    std::vector<double> values; // what the child printed
    double peakMb = 0;
};

// Runs this program again in the given mode and collects what it printed
// and its peak resident memory. Aborts the benchmark on a failure.
bool measure(benchmark::State& state, const std::string& mode, ChildRun* run)
{
    int out[2];
    if (pipe(out) != 0) {
        fail(state, "pipe failed");
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/proc/self/exe", "ms_status_bench", "--child", mode.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fail(state, "the " + mode + " child failed");
        return false;
    }
    // The last line is the child's; anything before it came from elsewhere.
    std::istringstream lines(text);
    std::string line;
    std::string last;
    while (std::getline(lines, line))
        if (!line.empty())
            last = line;
    std::istringstream values(last);
    double value = 0;
    run->values.clear();
    while (values >> value)
        run->values.push_back(value);
    run->peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (run->values.empty()) {
        fail(state, "the " + mode + " child printed no result");
        return false;
    }
    return true;
}

// Puts the corpus of n certificates in the entitlement directory.
bool useCorpus(benchmark::State& state, int n)
{
    static int current = -1;
    if (current == n)
        return true;
    std::error_code ec;
    if (current >= 0)
        fs::rename(ENTITLEMENT_DIR, CORPUS_ROOT + "/" + std::to_string(current), ec);
    else
        fs::remove_all(ENTITLEMENT_DIR, ec);
    fs::rename(CORPUS_ROOT + "/" + std::to_string(n), ENTITLEMENT_DIR, ec);
    if (ec) {
        fail(state, "cannot move the corpus in: " + ec.message());
        return false;
    }
    current = n;
    // The library reads again whatever changed in the last two seconds; the
    // directory itself just did.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return true;
}

void firstStatusVersusBare(benchmark::State& state, int n)
{
    if (!useCorpus(state, n))
        return;
    double bareMs = 0, ratio = 0, peak = 0, barePeak = 0;
    for (auto _ : state) {
        ChildRun status;
        ChildRun bare;
        if (!measure(state, "first", &status) || !measure(state, "bare", &bare))
            return;
        state.SetIterationTime(status.values[0] / 1e9);
        bareMs += bare.values[0] / 1e6;
        ratio += status.values[0] / bare.values[0];
        peak += status.peakMb;
        barePeak += bare.peakMb;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bareMs / iterations;
    state.counters["ratio"] = ratio / iterations;
    state.counters["peak_MB"] = peak / iterations;
    state.counters["bare_peak_MB"] = barePeak / iterations;
    state.counters["peak_ratio"] = peak / barePeak;
}

void twentyStatusCalls(benchmark::State& state, int n)
{
    if (!useCorpus(state, n))
        return;
    double firstMs = 0, ratio = 0;
    for (auto _ : state) {
        ChildRun run;
        if (!measure(state, "twenty", &run))
            return;
        if (run.values.size() != 2) {
            fail(state, "the twenty child printed no result");
            return;
        }
        state.SetIterationTime(run.values[1] / 1e9);
        firstMs += run.values[0] / 1e6;
        ratio += run.values[1] / run.values[0];
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["first_ms"] = firstMs / iterations;
    state.counters["ratio_to_first"] = ratio / iterations;
}

bool makeCorpora(const std::vector<int>& sizes)
{
    std::vector<ms::test::ProductInfo> entitled;
    for (int i = 0; i < ENTITLED_PRODUCTS; ++i)
        entitled.push_back({productId(i), productName(i), "12", "x86_64"});
    // The batch splits its certificates evenly among the products in order,
    // so the first product is covered at every size.
    for (int i = 0; i < INSTALLED_PRODUCTS; ++i) {
        if (!ms::test::makeProductCert(productId(i), productName(i), "12", "x86_64",
                                       PRODUCT_DIR + "/" + productId(i) + ".pem"))
            return false;
    }
    for (const int n : sizes) {
        const std::string dir = CORPUS_ROOT + "/" + std::to_string(n);
        fs::create_directories(dir);
        std::cerr << "making " << n << " entitlement certificates..." << std::endl;
        if (!ms::test::makeEntitlementCerts(dir, n, entitled))
            return false;
    }
    return true;
}

std::vector<int> parseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            sizes.push_back(std::atoi(item.c_str()));
    return sizes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--child")
        return runChild(argv[2]);

    std::vector<int> sizes{10, 100, 1000, 5000};
    int repetitions = 5;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0)
            sizes = parseSizes(arg.substr(8));
        else if (arg.rfind("--repetitions=", 0) == 0)
            repetitions = std::max(1, std::atoi(arg.substr(14).c_str()));
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    if (!ms::test::inSandbox()) {
        std::cerr << "run this inside the test sandbox: build/tests/sandbox " << argv[0]
                  << std::endl;
        return 2;
    }
    if (sizes.empty() || ms::test::pkiDir().empty() || !makeCorpora(sizes)) {
        std::cerr << "could not make the certificates" << std::endl;
        return 1;
    }
    // The files' times must be older than the library's two-second window
    // for reading recent files again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    for (const int n : sizes) {
        const std::string suffix = "/" + std::to_string(n);
        benchmark::RegisterBenchmark(("first_status_vs_bare" + suffix).c_str(),
                                     firstStatusVersusBare, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("twenty_status_calls" + suffix).c_str(), twentyStatusCalls,
                                     n)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
