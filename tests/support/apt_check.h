#pragma once

#include "support/sandbox.h"

#include <string>

namespace ms::test {

struct AptResult {
    int status = -1;
    std::string output;
};

// Lets the real apt read one sources file (and no other): `apt-get
// indextargets` exits 0 when apt accepts every line or stanza and 100 when
// it refuses one. Apt's state and cache go to a fresh temporary directory,
// and the machine's apt configuration is not read.
AptResult aptReadSources(const std::string& sourceFile, const std::string& partsDir = "");

} // namespace ms::test

#define EXPECT_APT_ACCEPTS(file)                                                     \
    do {                                                                             \
        const auto aptResult_ = ::ms::test::aptReadSources(file);                    \
        EXPECT_EQ(aptResult_.status, 0) << "apt refused " << (file) << ":\n"         \
                                        << ::ms::test::readText(file) << "\napt said:\n" \
                                        << aptResult_.output;                        \
    } while (false)
