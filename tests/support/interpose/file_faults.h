#pragma once

#include <string>

// Faults of the calls with which files are replaced, for the tests of what
// a failure or a kill part-way leaves behind. A test program that lists
// file_faults.cpp among its sources defines rename, link and mkdir itself
// (in the executable, as sync_recorder.h explains, so that it works the
// same in the sanitizer build); they act as the C library's own until a
// fault is armed, in this process or, through the environment, in a fresh
// process of the test program (counted from that process's start). Keep
// this file out of tests/support/*.cpp.
namespace ms::test::file_faults {

// The exit status of a process that a fault ended.
constexpr int KILLED = 86;

enum class RenameFault {
    KillBefore, // the process ends at the n-th rename, before making it
    KillAfter,  // the process ends right after making the n-th rename
    FailAt,     // the n-th rename fails with EIO, the others work
    FailFrom,   // the n-th and every later rename fail with EIO, as on a
                // file system that turned read-only after an I/O error
};

// Arms the fault at the n-th rename from now on (1: the next one).
void armRename(RenameFault fault, unsigned n);
// The "NAME=value" entry of the environment that arms it in a fresh
// process.
std::string renameFaultEnvironment(RenameFault fault, unsigned n);
// Renames made since the last armRename (or the start of the process).
unsigned renameCount();

// While on, every link() fails with EPERM, as on a file system without
// hard links.
void failLinks(bool fail);
std::string failLinksEnvironment();

// The next mkdir() of exactly this path finds it made by another process
// in the meantime: the directory is made, and the call fails with EEXIST.
void raceMkdir(const std::string& path);

// Every fault off.
void disarm();

} // namespace ms::test::file_faults
