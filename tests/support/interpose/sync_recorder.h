#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Watches whether files are flushed to disk before they are renamed into
// place, and their removals flushed after. A test program that lists
// sync_recorder.cpp among its sources defines fsync, fdatasync, rename,
// unlink and unlinkat itself, so that every call of the
// program and of the library's object modules goes through these
// definitions first (they then call the C library's own). The definitions
// live in the executable, not in a preloaded library, so they work the same
// in the sanitizer build. Keep this file out of tests/support/*.cpp: the
// support archive would hand its fsync to every test program.
namespace ms::test::sync_recorder {

struct Rename {
    std::string from; // as the caller named it, made absolute and canonical
    std::string to;
    // An fsync or fdatasync of a descriptor open on `from` succeeded, and
    // the file has not grown or shrunk since.
    bool flushedWhole = false;
    // How many flushes (see flushes()) came before this rename.
    std::size_t flushesBefore = 0;
};

struct Unlink {
    std::string path; // as the caller named it (through a directory's
                      // descriptor: that directory's path joined with it)
    std::size_t flushesBefore = 0;
};

// Forgets earlier calls and records from now on.
void start();
// Stops recording and gives the renames seen since start(), in order.
std::vector<Rename> stop();
// The paths of the files and directories flushed between the last start()
// and stop(), in order.
std::vector<std::string> flushes();
// The files removed between the last start() and stop(), in order.
std::vector<Unlink> unlinks();

} // namespace ms::test::sync_recorder
