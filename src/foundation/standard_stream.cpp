#include "foundation/standard_stream.h"

#include "foundation/held_pipe_signal.h"

#include <cxxabi.h>

namespace utils {

void writeStandard(std::ostream& stream, const std::string& text)
{
    if (!stream.good())
        return;
    HeldPipeSignal held;
    try {
        stream << text << std::flush;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
    // The stream reports no reason: a write that failed may have been the
    // one that raised the signal.
    if (!stream.good())
        held.raised();
}

} // namespace utils
