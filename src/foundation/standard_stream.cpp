#include "foundation/standard_stream.h"

#include "foundation/cancelled_thread.h"
#include "foundation/held_pipe_signal.h"

namespace utils {

void writeStandard(std::ostream& stream, const std::string& text)
{
    if (!stream.good())
        return;
    HeldPipeSignal held;
    try {
        stream << text << std::flush;
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
    }
    // The stream reports no reason: a write that failed may have been the
    // one that raised the signal.
    if (!stream.good())
        held.raised();
}

} // namespace utils
