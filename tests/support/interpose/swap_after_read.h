#pragma once

#include <string>

// Swaps a file for another the moment a reader has read from it: the race
// between judging a file and copying it, made deterministic. A test program
// that lists swap_after_read.cpp among its sources defines read() itself,
// so that every call of the program and of the library's object modules
// goes through it first (it then calls the C library's own); linked with
// --export-dynamic-symbol=read, the C++ library's file streams read
// through it too. Unarmed it only passes calls on. Keep this file out of
// tests/support/*.cpp: the support archive would hand its read() to every
// test program.
namespace ms::test::swap_after_read {

// From now on, the first read() from a file named name somewhere below dir
// makes a new file holding replacement take that file's path (by rename,
// as another writer would), once, when the read returns. A file smaller
// than the reader's buffer has then been read whole.
void arm(const std::string& dir, const std::string& name, const std::string& replacement);

// Stops watching; the number of swaps made since arm (0 or 1).
int disarm();

} // namespace ms::test::swap_after_read
