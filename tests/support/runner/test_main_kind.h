#pragma once

// What kind of test program the runner's main (test_main.cpp) is linked into:
// set per program by ms_add_test() through test_main_kind.cpp, which is
// compiled once for each kind, so that the main itself, with GoogleTest's
// headers, is compiled only once.
namespace ms::test {

// The sandbox launcher the program's cases run in; null when they run
// outside a sandbox.
extern const char* const programSandboxLauncher;
// The cases use the test PKI, which a program started by hand makes once.
extern const bool programNeedsPki;

} // namespace ms::test
