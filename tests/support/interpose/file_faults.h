#pragma once

#include <string>
#include <vector>

// Faults of the calls with which files are changed, for the tests of what
// a failure or a kill part-way leaves behind. A test program that lists
// file_faults.cpp among its sources defines the state-changing file calls
// itself (open and openat with O_CREAT, mkostemp, write, link, rename,
// unlink, mkdir, rmdir, chmod and chown in their forms; in the executable,
// as sync_recorder.h explains, so that it works the same in the sanitizer
// build); they act as the kernel's own until a fault is armed, in this
// process (a forked child arms its own) or, through the environment, in a
// fresh process of the test program (counted from that process's start).
// Keep this file out of tests/support/*.cpp.
namespace ms::test::file_faults {

// The exit status of a process that a fault ended.
constexpr int KILLED = 86;

// The kinds of calls a fault counts, to be or-ed together.
enum Calls : unsigned {
    CREATE = 1,     // open, openat, creat with O_CREAT; mkostemp, mkstemp
    WRITE = 2,      // write to a descriptor such a call opened
    LINK = 4,       // link, linkat
    RENAME = 8,     // rename, renameat, renameat2
    UNLINK = 16,    // unlink, unlinkat, remove
    MAKE_DIR = 32,  // mkdir, mkdirat
    REMOVE_DIR = 64, // rmdir, unlinkat with AT_REMOVEDIR
    ATTRIBUTES = 128, // chmod, fchmod, fchmodat, chown, fchown, lchown, fchownat
    ANY = 255,
};

enum class Fault {
    KillBefore, // the process ends at the n-th call, before making it
    KillAfter,  // the process ends right after making the n-th call
    FailAt,     // the n-th call fails with EIO, the others work
    FailFrom,   // the n-th and every later call fail with EIO, as on a
                // file system that turned read-only after an I/O error
    Pause,      // the n-th call waits (see armPause), then is made
};
// The faults of the earlier rename-only interface.
using RenameFault = Fault;

// Only calls on paths at or below one of roots count (a descriptor counts
// by the path it was opened at); with no roots, every call does.
void watch(const std::vector<std::string>& roots);

// Arms the fault at the n-th call of the kinds from now on (1: the next).
void arm(Fault fault, unsigned n, unsigned kinds);
// Arms a pause at the n-th call of the kinds: the call writes one byte to
// notifyFd, then waits until a byte can be read from resumeFd (or it is
// closed), then is made.
void armPause(unsigned n, unsigned kinds, int notifyFd, int resumeFd);
// Calls of the armed kinds counted since the last arm (or the start).
unsigned callCount();

// The rename-only interface: arm(fault, n, RENAME), counting every path.
void armRename(RenameFault fault, unsigned n);
// The "NAME=value" entry of the environment that arms it in a fresh
// process.
std::string renameFaultEnvironment(RenameFault fault, unsigned n);
unsigned renameCount();

// While on, every link() fails with EPERM, as on a file system without
// hard links.
void failLinks(bool fail);
std::string failLinksEnvironment();

// While on, every rename with RENAME_NOREPLACE fails with EINVAL, as on a
// file system that cannot rename so (NFS, some FUSE file systems).
void failNoReplaceRenames(bool fail);

// The next mkdir() of exactly this path finds it made by another process
// in the meantime: the directory is made, and the call fails with EEXIST.
void raceMkdir(const std::string& path);

// Every fault off (the roots stay).
void disarm();

} // namespace ms::test::file_faults
