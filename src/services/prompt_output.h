#pragma once

#include "services/stream_descriptor.h"

#include <cstddef>
#include <string>

// Shows a question on std::cout in full, whatever the host did to standard
// output: made it non-blocking, left it full with signals arriving that do
// not restart system calls, left output of its own in the stream's buffer.
// Neither std::cout's state nor the descriptor's flags change.
class PromptOutput {
public:
    // False when the question cannot be shown: the descriptor is closed,
    // no longer the caller's (watched, when given, is the one the caller
    // had), or its reader is gone. A std::cout the host left failed shows
    // nothing, as any output through it would, and that counts as shown.
    static bool show(const std::string& question, const StreamDescriptor* watched);

private:
    static bool showOnFile(const StreamDescriptor& output, const std::string& question);
    static bool showOnDescriptor(const StreamDescriptor& output, std::streambuf& buffer,
                                 const std::string& question);
    static bool showThroughBuffer(std::streambuf& buffer, const std::string& question);
    static bool writeAll(int fd, const std::string& text);
    static bool awaitRoom(int fd);
};
