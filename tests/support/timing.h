#pragma once

namespace ms::test {

// Instrumented builds run several times slower, so a time limit that shows
// "this does not hang" is scaled by this factor there.
constexpr int TIME_SCALE =
#if defined(__SANITIZE_ADDRESS__)
    4;
#else
    1;
#endif

} // namespace ms::test
