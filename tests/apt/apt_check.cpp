/*
 * Runs apt-get indextargets on one sources file with apt's state and cache in a throwaway
 * directory, returning its exit status and output, so tests can see whether apt accepts the file.
 */
#include "apt_check.h"

#include "support/sandbox.h"

#include <filesystem>

namespace ms::test {

namespace {

// Single-quotes text for the shell, turning each ' into '\'', e.g. it's becomes 'it'\''s'.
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
    // An empty partsDir uses an empty directory, so the host's sources.list.d entries stay out.
    const std::string parts = partsDir.empty() ? work + "/parts" : partsDir;
    std::error_code ec;
    std::filesystem::create_directories(work + "/parts", ec);
    std::filesystem::create_directories(work + "/state", ec);
    std::filesystem::create_directories(work + "/cache", ec);

    AptResult result;
    result.status = runCommand("apt-get indextargets --no-release-info"
                               " -o Dir::Etc::SourceList=" + quoted(sourceFile)
                               + " -o Dir::Etc::SourceParts=" + quoted(parts)
                               + " -o Dir::State=" + quoted(work + "/state")
                               + " -o Dir::Cache=" + quoted(work + "/cache"),
                               &result.output);
    // The work directory is removed whatever apt returned; directory errors are ignored.
    std::filesystem::remove_all(work, ec);
    return result;
}

} // namespace ms::test
