#pragma once

#include <functional>

// Lets a test act at the moment a file is flushed to disk, renamed or
// linked into place: to make something appear at a target between a
// writer's last look at it and its rename, or to play a file system (or a
// system call filter) that cannot rename so or has no hard links. A test
// program that lists path_hooks.cpp among its sources defines fsync,
// renameat2, rename and link itself (as sync_recorder.cpp does), so that
// every call of the program and of the library's object modules goes
// through these definitions first; with no action set they only call the
// C library's own. Keep this file out of tests/support/*.cpp, for the same
// reason as sync_recorder.cpp.
namespace ms::test::path_hooks {

// Runs action once, in the next fsync, after the real one.
void atNextFsync(std::function<void()> action);

// Runs action once, in the next renameat2, before the real one. A result
// other than 0 is the errno that renameat2 then fails with, renaming
// nothing.
void atNextRenameat2(std::function<int()> action);

// The same for the next rename and the next link.
void atNextRename(std::function<int()> action);
void atNextLink(std::function<int()> action);

// Forgets actions that did not run.
void clear();

} // namespace ms::test::path_hooks
