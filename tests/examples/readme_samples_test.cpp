// Every C++ sample in the README is a piece of one of the example programs,
// which CI compiles, so no sample can show code that does not build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path PROJECT_DIR = MS_PROJECT_DIR;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bodies of the fenced blocks marked as C++ ("```cpp").
std::vector<std::string> cppSamples(const std::string& markdown)
{
    std::vector<std::string> samples;
    std::istringstream in(markdown);
    std::string line;
    std::string sample;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```cpp") {
            inside = true;
            sample.clear();
        } else if (inside && line == "```") {
            inside = false;
            samples.push_back(sample);
        } else if (inside) {
            sample += line + '\n';
        }
    }
    EXPECT_FALSE(inside) << "a C++ block of the README is not closed";
    return samples;
}

TEST(ReadmeSamples, EachIsPartOfAnExampleProgram)
{
    std::vector<std::string> programs;
    for (const auto& entry : fs::directory_iterator(PROJECT_DIR / "examples"))
        if (entry.path().extension() == ".cpp")
            programs.push_back(readFile(entry.path()));
    ASSERT_FALSE(programs.empty());

    const std::vector<std::string> samples = cppSamples(readFile(PROJECT_DIR / "README.md"));
    ASSERT_FALSE(samples.empty()) << "the README shows no C++ sample";
    for (const std::string& sample : samples) {
        bool found = false;
        for (const std::string& program : programs)
            found = found || program.find(sample) != std::string::npos;
        EXPECT_TRUE(found) << "this README sample is in no example program:\n" << sample;
    }
}

// The status example is shown whole, as the program a reader starts from.
TEST(ReadmeSamples, StatusExampleShownWhole)
{
    const std::string status = readFile(PROJECT_DIR / "examples" / "status.cpp");
    ASSERT_FALSE(status.empty());
    bool found = false;
    for (const std::string& sample : cppSamples(readFile(PROJECT_DIR / "README.md")))
        found = found || sample == status;
    EXPECT_TRUE(found);
}

} // namespace
