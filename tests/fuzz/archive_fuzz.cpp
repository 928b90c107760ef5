// Archive extraction from outside bytes (import archives, the repository
// certificate archive): whatever the archive holds, only regular files and
// directories appear, and only below the target directory.
#include "fuzz_support.h"

#include "foundation/logger.h"
#include "foundation/utils.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

std::set<std::string> entriesBelow(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        names.insert(it->path().lexically_relative(dir).string());
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Logger::m_logFilePath.clear();
    Logger::m_isSyslog = false;
    const std::string input = ms::fuzz::text(data, size);
    ms::fuzz::clearScratchDir();
    const fs::path scratch = ms::fuzz::scratchDir();
    // The target lies two levels down, so that names climbing out of it
    // land in directories this check can see.
    const fs::path dest = scratch / "up" / "dest";
    fs::create_directories(dest);
    const fs::path archive = scratch / "archive.bin";
    std::ofstream(archive, std::ios::binary) << input;

    utils::extractArchive(archive, dest);

    const std::set<std::string> expected = {"archive.bin", "up", "up/dest"};
    std::set<std::string> outside;
    for (const auto& name : entriesBelow(scratch)) {
        if (name.rfind("up/dest/", 0) != 0)
            outside.insert(name);
    }
    ms::fuzz::check(outside == expected, "nothing is written outside the target", input);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        ms::fuzz::check(type == fs::file_type::regular || type == fs::file_type::directory,
                        "only files and directories are extracted: " + it->path().string(), input);
    }
    return 0;
}
