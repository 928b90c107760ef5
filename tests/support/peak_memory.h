#pragma once

namespace ms::test {

// The highest resident size this process has had so far, in KiB.
long peakResidentKiB();

// How much a call that streams its data may raise that peak. The
// instrumented build keeps freed memory in quarantine, so every passing
// buffer shows there; the bound stays far below the tens of MiB a call
// that held its data whole would add.
constexpr long PEAK_GROWTH_LIMIT_KIB =
#if defined(__SANITIZE_ADDRESS__)
    48 * 1024;
#else
    16 * 1024;
#endif

} // namespace ms::test
