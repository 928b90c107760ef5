#pragma once

#include <signal.h>

namespace utils {

// SIGPIPE held back on this thread while it writes to a descriptor the host
// shares: a reader that has gone must not end the host. The signal a write
// raised (the writer says so through raised()) is taken away at the end;
// one that was already waiting stays.
class HeldPipeSignal {
public:
    HeldPipeSignal();
    ~HeldPipeSignal();
    HeldPipeSignal(const HeldPipeSignal&) = delete;
    HeldPipeSignal& operator=(const HeldPipeSignal&) = delete;

    void raised() { m_raised = true; }

private:
    sigset_t m_pipe{};
    sigset_t m_previous{};
    bool m_wasPending = false;
    bool m_held = false;
    bool m_raised = false;
};

} // namespace utils
