// The folders below src/ are layers: a file may include its own folder and
// the folders below it, never one above. The two exported function families
// are the top; only the facade layer calls them, so nothing lower can
// re-enter the library through its exported entry points.
#include "support/pattern.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lower numbers are lower layers. Folders that share a number are one layer
// and may include each other only when listed in SAME_LAYER: the services
// and the facade both stand on the stores and may call the exported
// functions. The detector needs nothing but the foundation.
const std::map<std::string, int> LAYERS = {
    {"foundation", 0}, {"pki", 1}, {"virt", 1}, {"stores", 2}, {"client", 3},
    {"apt", 4},        {"services", 5}, {"api", 5},
};
const std::set<std::pair<std::string, std::string>> SAME_LAYER = {
    {"services", "api"},
    {"api", "services"},
};

// The exported headers that declare the function families (as opposed to
// the records and classes that lower layers implement).
const std::set<std::string> EXPORTED_ENTRY_POINTS = {
    "morvek-subscription/morvek_subscription.h",
    "morvek-subscription/interface_candidates.h",
};
const std::set<std::string> MAY_CALL_EXPORTED = {"services", "api"};

struct Include {
    std::string file;
    int line;
    std::string target;
};

std::vector<Include> includesBelow(const fs::path& root)
{
    static const ms::test::Pattern directive(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
    std::vector<Include> result;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::string text;
        for (int number = 1; std::getline(in, text); ++number) {
            if (const std::vector<std::string> match = directive.search(text); !match.empty())
                result.push_back({fs::relative(entry.path(), root).string(), number, match[1]});
        }
    }
    return result;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Why the include is not allowed; empty when it is.
std::string violation(const Include& include)
{
    const std::string from = folderOf(include.file);
    if (!LAYERS.count(from))
        return "src/" + from + " is in no layer: add it to the table in this test";
    if (EXPORTED_ENTRY_POINTS.count(include.target))
        return MAY_CALL_EXPORTED.count(from) ? "" : "calls the exported functions from below the facade";
    const std::string to = folderOf(include.target);
    if (!LAYERS.count(to) || to == from || SAME_LAYER.count({from, to}))
        return "";
    return LAYERS.at(to) < LAYERS.at(from) ? "" : "includes a folder of the same or a higher layer";
}

TEST(IncludeDirection, NoFolderIncludesOneAboveIt)
{
    const auto includes = includesBelow(fs::path(MS_SOURCE_DIR) / "src");
    ASSERT_GT(includes.size(), 50u) << "the sources were not found below " << MS_SOURCE_DIR;
    for (const Include& include : includes) {
        const std::string why = violation(include);
        EXPECT_TRUE(why.empty()) << "src/" << include.file << ":" << include.line << ": #include \""
                                 << include.target << "\": " << why;
    }
}

// The rule itself, on made-up includes, so that a table edit that lets
// everything through is noticed.
TEST(IncludeDirection, RuleRefusesUpwardIncludes)
{
    const struct {
        Include include;
        bool allowed;
    } cases[] = {
        {{"pki/x.cpp", 1, "foundation/logger.h"}, true},
        {{"pki/x.cpp", 1, "pki/certificate.h"}, true},
        {{"foundation/x.cpp", 1, "pki/certificate.h"}, false},
        {{"stores/x.cpp", 1, "client/morvek_client.h"}, false},
        {{"client/x.cpp", 1, "stores/consumer.h"}, true},
        {{"pki/x.cpp", 1, "virt/command_runner.h"}, false},
        {{"virt/x.cpp", 1, "stores/consumer.h"}, false},
        {{"services/x.cpp", 1, "api/morvek_license.h"}, true},
        {{"api/x.cpp", 1, "services/status_service.h"}, true},
        {{"stores/x.cpp", 1, "morvek-subscription/morvek_subscription.h"}, false},
        {{"apt/x.cpp", 1, "morvek-subscription/repository.h"}, true},
        {{"api/x.cpp", 1, "morvek-subscription/interface_candidates.h"}, true},
        {{"newfolder/x.cpp", 1, "foundation/logger.h"}, false},
        {{"pki/x.cpp", 1, "openssl/x509.h"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(violation(c.include).empty(), c.allowed) << c.include.file << " -> " << c.include.target;
}

} // namespace
