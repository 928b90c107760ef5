#include "support/interpose/file_faults.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace ms::test::file_faults {
namespace {

const char* const RENAME_ENV = "MS_TEST_RENAME_FAULT";
const char* const LINK_ENV = "MS_TEST_LINK_FAULT";

const char* name(RenameFault fault)
{
    switch (fault) {
    case RenameFault::KillBefore:
        return "kill-before";
    case RenameFault::KillAfter:
        return "kill-after";
    case RenameFault::FailAt:
        return "fail-at";
    case RenameFault::FailFrom:
        break;
    }
    return "fail-from";
}

struct State {
    std::mutex mutex;
    bool renameArmed = false;
    RenameFault renameFault = RenameFault::KillBefore;
    unsigned renameAt = 0;
    unsigned renames = 0;
    bool failLinks = false;
    std::string racedDir;
};

// Armed from the environment on first use, so that a fresh process counts
// every rename it makes.
State& state()
{
    static State* s = [] {
        auto* created = new State; // never destroyed: calls may come during exit
        if (const char* plan = std::getenv(RENAME_ENV)) {
            const std::string text = plan;
            const auto colon = text.find(':');
            for (RenameFault fault :
                 {RenameFault::KillBefore, RenameFault::KillAfter, RenameFault::FailAt, RenameFault::FailFrom}) {
                if (colon != std::string::npos && text.substr(0, colon) == name(fault)) {
                    created->renameArmed = true;
                    created->renameFault = fault;
                    created->renameAt = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
                }
            }
        }
        created->failLinks = std::getenv(LINK_ENV) != nullptr;
        return created;
    }();
    return *s;
}

template <typename Function>
Function* next(const char* symbol)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, symbol));
}

} // namespace

void armRename(RenameFault fault, unsigned n)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.renameArmed = true;
    s.renameFault = fault;
    s.renameAt = n;
    s.renames = 0;
}

std::string renameFaultEnvironment(RenameFault fault, unsigned n)
{
    return std::string(RENAME_ENV) + "=" + name(fault) + ":" + std::to_string(n);
}

unsigned renameCount()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.renames;
}

void failLinks(bool fail)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failLinks = fail;
}

std::string failLinksEnvironment()
{
    return std::string(LINK_ENV) + "=1";
}

void raceMkdir(const std::string& path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.racedDir = path;
}

void disarm()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.renameArmed = false;
    s.failLinks = false;
    s.racedDir.clear();
}

} // namespace ms::test::file_faults

using ms::test::file_faults::RenameFault;
using ms::test::file_faults::KILLED;

extern "C" int rename(const char* from, const char* to) noexcept
{
    static auto* real = ms::test::file_faults::next<int(const char*, const char*)>("rename");
    auto& s = ms::test::file_faults::state();
    bool killAfter = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const unsigned call = ++s.renames;
        const bool at = s.renameArmed && call == s.renameAt;
        if ((at && s.renameFault == RenameFault::FailAt) ||
            (s.renameArmed && call >= s.renameAt && s.renameFault == RenameFault::FailFrom)) {
            errno = EIO;
            return -1;
        }
        if (at && s.renameFault == RenameFault::KillBefore)
            _exit(KILLED);
        killAfter = at && s.renameFault == RenameFault::KillAfter;
    }
    const int result = real(from, to);
    if (killAfter)
        _exit(KILLED);
    return result;
}

extern "C" int link(const char* from, const char* to) noexcept
{
    static auto* real = ms::test::file_faults::next<int(const char*, const char*)>("link");
    auto& s = ms::test::file_faults::state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.failLinks) {
            errno = EPERM;
            return -1;
        }
    }
    return real(from, to);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept
{
    static auto* real = ms::test::file_faults::next<int(const char*, mode_t)>("mkdir");
    auto& s = ms::test::file_faults::state();
    bool raced = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        raced = !s.racedDir.empty() && s.racedDir == path;
        if (raced)
            s.racedDir.clear();
    }
    const int result = real(path, mode);
    if (!raced || result != 0)
        return result;
    errno = EEXIST;
    return -1;
}
