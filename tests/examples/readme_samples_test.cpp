// Every C++ sample in the README is a piece of one of the example programs,
// which CI compiles, and every configuration sample a piece of the example
// configuration, which the library accepts; so no sample can show code that
// does not build or a file that does not load.
#include "foundation/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path PROJECT_DIR = MS_PROJECT_DIR;
const fs::path EXAMPLES_DIR = PROJECT_DIR / "examples";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bodies of the README's fenced blocks marked with the given language.
std::vector<std::string> samples(const std::string& language)
{
    std::vector<std::string> found;
    std::istringstream in(readFile(PROJECT_DIR / "README.md"));
    std::string line;
    std::string sample;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```" + language) {
            inside = true;
            sample.clear();
        } else if (inside && line == "```") {
            inside = false;
            found.push_back(sample);
        } else if (inside) {
            sample += line + '\n';
        }
    }
    EXPECT_FALSE(inside) << "a " << language << " block of the README is not closed";
    return found;
}

std::vector<std::string> exampleFiles(const std::string& extension)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(EXAMPLES_DIR))
        if (entry.path().extension() == extension)
            files.push_back(readFile(entry.path()));
    return files;
}

struct SampleKind {
    const char* language;
    const char* extension;
};

void PrintTo(const SampleKind& kind, std::ostream* out)
{
    *out << kind.language;
}

class ReadmeSamples : public ::testing::TestWithParam<SampleKind> {};

TEST_P(ReadmeSamples, EachIsPartOfAnExampleFile)
{
    const std::vector<std::string> files = exampleFiles(GetParam().extension);
    ASSERT_FALSE(files.empty());
    const std::vector<std::string> shown = samples(GetParam().language);
    ASSERT_FALSE(shown.empty()) << "the README shows no " << GetParam().language << " sample";
    for (const std::string& sample : shown) {
        bool found = false;
        for (const std::string& file : files)
            found = found || file.find(sample) != std::string::npos;
        EXPECT_TRUE(found) << "this README sample is in no example file:\n" << sample;
    }
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeSamples,
                         ::testing::Values(SampleKind{"cpp", ".cpp"}, SampleKind{"yaml", ".yaml"}),
                         [](const auto& info) { return std::string(info.param.language); });

// The status example is shown whole, as the program a reader starts from.
TEST(ReadmeStatusExample, ShownWhole)
{
    const std::string status = readFile(EXAMPLES_DIR / "status.cpp");
    ASSERT_FALSE(status.empty());
    bool found = false;
    for (const std::string& sample : samples("cpp"))
        found = found || sample == status;
    EXPECT_TRUE(found);
}

// The example configuration holds only known keys, each with a value the
// library takes rather than falling back to its default.
TEST(ReadmeExampleConfig, LoadsWithoutComplaint)
{
    const Config config((EXAMPLES_DIR / "common.yaml").string());
    std::map<std::pair<std::string, std::string>, std::string> errors;
    EXPECT_TRUE(config.isValid(&errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config.baseUrl(), "https://subscription.example.com");
    EXPECT_EQ(config.logFile(), "/var/log/morvek-subscription.log");
    EXPECT_TRUE(config.syslog());
}

} // namespace
