#pragma once

#include <ostream>
#include <string>

namespace utils {

// Writes the library's own text to one of the host's standard streams and
// flushes it: a reader that has gone does not end the host with SIGPIPE,
// and a stream the host asked to throw does not throw. The stream's state
// is left as the write made it, as for any other write of the host's.
void writeStandard(std::ostream& stream, const std::string& text);

} // namespace utils
