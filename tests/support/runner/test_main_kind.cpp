// Compile definitions set per kind of program by ms_add_test():
//   MS_TEST_SANDBOX_LAUNCHER  the sandbox launcher, when the cases need it
//   MS_TEST_NEEDS_PKI         the cases use the test PKI
#include "support/runner/test_main_kind.h"

namespace ms::test {

#ifdef MS_TEST_SANDBOX_LAUNCHER
const char* const programSandboxLauncher = MS_TEST_SANDBOX_LAUNCHER;
#else
const char* const programSandboxLauncher = nullptr;
#endif

#ifdef MS_TEST_NEEDS_PKI
const bool programNeedsPki = true;
#else
const bool programNeedsPki = false;
#endif

} // namespace ms::test
