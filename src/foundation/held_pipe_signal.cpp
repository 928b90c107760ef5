/*
 * Blocks SIGPIPE for the calling thread from construction to destruction, noting the previous mask
 * and whether a SIGPIPE was already pending; the destructor consumes one reported through raised()
 * and then restores the mask.
 */
#include "foundation/held_pipe_signal.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace utils {

HeldPipeSignal::HeldPipeSignal()
{
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    m_held = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous) == 0;
}

HeldPipeSignal::~HeldPipeSignal()
{
    if (!m_held)
        return;
    if (m_raised && !m_wasPending) {
        const timespec now{};
        // A zero timeout polls: it takes a pending SIGPIPE without waiting, retrying only when
        // interrupted.
        while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

} // namespace utils
