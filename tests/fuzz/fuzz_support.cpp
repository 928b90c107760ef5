/*
 * Helpers shared by the fuzz targets. fail prints the failed promise with the input and aborts;
 * check calls it only when a condition is false; scratchDir names one directory per process, made
 * on first use; clearScratchDir empties it before each input.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace ms::fuzz {

void fail(const std::string& what, const std::string& input)
{
    std::fprintf(stderr, "fuzz check failed: %s\ninput (%zu bytes): ", what.c_str(), input.size());
    // Only the first 400 bytes are shown; a backslash and any unprintable byte become \xNN, so the
    // printed input cannot be misread.
    for (const unsigned char c : input.substr(0, 400))
        std::fprintf(stderr, (c >= 0x20 && c < 0x7f && c != '\\') ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

const std::string& scratchDir()
{
    // Built once per process; the process id keeps parallel fuzz processes apart, and an unset or
    // empty TMPDIR falls back to /tmp.
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        const fs::path path = fs::path(base && *base ? base : "/tmp") / ("ms-fuzz-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::create_directories(path, ec);
        return path.string();
    }();
    return dir;
}

void clearScratchDir()
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratchDir(), ec)) {
        std::error_code ignored;
        // Owner rights are added first, so an entry left without them can still be removed.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(entry.path(), ignored);
    }
}

std::string text(const uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace ms::fuzz
