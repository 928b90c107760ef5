// Makes the test PKI (support/test_pki.h) in a directory, for the fixture
// that prepares it once per CTest run; a test program started by hand makes
// the same in its own process.
//
//   ms_make_test_pki [--fresh] DIR
//
// --fresh: whatever DIR held (the last run's PKI) is removed first.
#include "support/test_pki.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    const bool fresh = argc == 3 && std::strcmp(argv[1], "--fresh") == 0;
    if (argc != 2 && !fresh) {
        std::fprintf(stderr, "usage: %s [--fresh] DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[argc - 1];
    if (fresh) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        // Tests that drop root still read the certificates.
        if (ec || ::mkdir(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0) {
            std::fprintf(stderr, "cannot make %s afresh\n", dir.c_str());
            return 1;
        }
    }
    return ms::test::makePki(dir) ? 0 : 1;
}
