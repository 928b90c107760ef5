/*
 * Runs the system apt-get against one sources file inside a throwaway directory tree and returns
 * its exit status and output. aptReadSources builds the tree and writes a private apt.conf that
 * points apt there. It then runs `apt-get indextargets` with every directory option aimed into the
 * tree, and deletes the tree afterwards.
 */
#include "support/apt_check.h"

#include "support/sandbox.h"

#include <filesystem>

namespace ms::test {

namespace {

// Makes text one shell word: it is wrapped in single quotes, and each quote inside becomes '\''
// (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

} // namespace

AptResult aptReadSources(const std::string& sourceFile, const std::string& partsDir)
{
    const std::string work = makeTempDir("apt-check");
    // Without a partsDir, SourceParts is the empty parts folder made below, so apt reads no other
    // sources.
    const std::string parts = partsDir.empty() ? work + "/parts" : partsDir;
    std::error_code ec;
    std::filesystem::create_directories(work + "/parts", ec);
    std::filesystem::create_directories(work + "/state", ec);
    std::filesystem::create_directories(work + "/cache", ec);
    std::filesystem::create_directories(work + "/conf.d", ec);
    // apt reads the file named by APT_CONFIG before its own main file and
    // folder, so these two settings keep the machine's configuration out.
    const std::string config = work + "/apt.conf";
    writeText(config, "Dir::Etc::main \"/dev/null\";\nDir::Etc::parts \"" + work + "/conf.d\";\n");

    AptResult result;
    result.status = runCommand("APT_CONFIG=" + quoted(config)
                               + " apt-get indextargets --no-release-info"
                               " -o Dir::Etc::SourceList=" + quoted(sourceFile)
                               + " -o Dir::Etc::SourceParts=" + quoted(parts)
                               + " -o Dir::State=" + quoted(work + "/state")
                               + " -o Dir::Cache=" + quoted(work + "/cache"),
                               &result.output);
    std::filesystem::remove_all(work, ec);
    return result;
}

} // namespace ms::test
