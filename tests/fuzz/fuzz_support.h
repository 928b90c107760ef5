#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Shared by the fuzz targets, which build either as libFuzzer programs or
// as ordinary programs that replay their committed corpus.
namespace ms::fuzz {

// A broken promise of the code under test: reported, then the process
// aborts so that libFuzzer (or the replaying test) records the input.
[[noreturn]] void fail(const std::string& what, const std::string& input);

inline void check(bool condition, const std::string& what, const std::string& input)
{
    if (!condition)
        fail(what, input);
}

// A directory of the process's own below TMPDIR, emptied for each input.
const std::string& scratchDir();
void clearScratchDir();

std::string text(const uint8_t* data, std::size_t size);

} // namespace ms::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
