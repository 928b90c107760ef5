#pragma once

#include <exception>

namespace utils {

// Whether the exception a catch (...) handler holds is the unwinding of a
// thread the host cancelled (pthread_cancel). That unwinding is no C++
// exception, there is no object to point to, and the handler must throw it
// on, or the C library ends the whole process. (Catching it by its type
// would bind a reference to no object.)
inline bool unwindingCancelledThread()
{
    return !std::current_exception();
}

} // namespace utils
