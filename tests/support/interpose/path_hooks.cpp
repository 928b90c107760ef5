/*
 * Lets a test attach one-shot actions to the next fsync, renameat2, rename or link call. The
 * wrapper takes the action out of the shared State, leaving it empty, so each action runs at most
 * once. For renames and links, the action runs before the real call; a nonzero result becomes the
 * call's errno, and the real call is skipped. For fsync, the action runs after the real call, and
 * fsync's result and errno are kept. Each wrapper looks up the real function once with
 * dlsym(RTLD_NEXT) and caches it in a static.
 */
#include "support/interpose/path_hooks.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

namespace ms::test::path_hooks {
namespace {

struct State {
    std::mutex mutex;
    std::function<void()> fsync;
    std::function<int()> renameat2;
    std::function<int()> rename;
    std::function<int()> link;
};

State& state()
{
    static State* s = new State; // never destroyed: calls may come during exit
    return *s;
}

template <typename Action>
Action take(Action State::*member)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Taking and emptying under the lock means only one caller gets the action. It runs after the
    // lock is released, so it may itself set the next action without deadlock.
    return std::exchange(s.*member, nullptr);
}

// Runs the action set for this call, if any: its result, when not 0, is
// the errno the call fails with before doing anything.
int actionResult(std::function<int()> State::*member)
{
    // A missing action and an action that returns 0 both let the real call go ahead.
    if (const auto action = take(member))
        return action();
    return 0;
}

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

} // namespace

void atNextFsync(std::function<void()> action)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fsync = std::move(action);
}

void atNextRenameat2(std::function<int()> action)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.renameat2 = std::move(action);
}

void atNextRename(std::function<int()> action)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rename = std::move(action);
}

void atNextLink(std::function<int()> action)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.link = std::move(action);
}

void clear()
{
    // Each take empties its slot; the returned actions are dropped without running.
    take(&State::fsync);
    take(&State::renameat2);
    take(&State::rename);
    take(&State::link);
}


} // namespace ms::test::path_hooks

extern "C" int fsync(int fd)
{
    static auto* real = ms::test::path_hooks::next<int(int)>("fsync");
    // The real fsync runs first, so the action sees the data already synced.
    const int result = real(fd);
    if (const auto action = ms::test::path_hooks::take(&ms::test::path_hooks::State::fsync)) {
        // errno is saved so that calls made by the action do not change what fsync's caller sees.
        const int savedErrno = errno;
        action();
        errno = savedErrno;
    }
    return result;
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept
{
    static auto* real = ms::test::path_hooks::next<int(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (const int error = ms::test::path_hooks::actionResult(&ms::test::path_hooks::State::renameat2)) {
        // Example: an action returning EXDEV makes the next renameat2 return -1 with errno EXDEV,
        // and nothing is moved.
        errno = error;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    static auto* real = ms::test::path_hooks::next<int(const char*, const char*)>("rename");
    if (const int error = ms::test::path_hooks::actionResult(&ms::test::path_hooks::State::rename)) {
        errno = error;
        return -1;
    }
    // Runs only when there was no action, or the action returned 0.
    return real(from, to);
}

extern "C" int link(const char* from, const char* to) noexcept
{
    static auto* real = ms::test::path_hooks::next<int(const char*, const char*)>("link");
    if (const int error = ms::test::path_hooks::actionResult(&ms::test::path_hooks::State::link)) {
        errno = error;
        return -1;
    }
    // As with the renames, a nonzero result from the action means the link is never made.
    return real(from, to);
}
