#include "services/prompt_output.h"

#include "foundation/cancelled_thread.h"
#include "foundation/held_pipe_signal.h"

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <locale>

namespace {

// The put area of a stream buffer, which only the buffer itself may reach:
// a class derived from the buffer's base may name its members, and pointers
// to them work on any buffer.
struct PutArea : std::streambuf {
    static char* begin(std::streambuf& buffer) { return (buffer.*&PutArea::pbase)(); }
    static char* end(std::streambuf& buffer) { return (buffer.*&PutArea::pptr)(); }
    static void drop(std::streambuf& buffer, int count) { (buffer.*&PutArea::pbump)(-count); }
};

// Whether the bytes a file buffer holds go to its descriptor as they stand,
// as they do unless the host imbued a conversion of its own.
bool writesAsItHolds(const std::streambuf& buffer)
{
    using Conversion = std::codecvt<char, char, std::mbstate_t>;
    const std::locale locale = buffer.getloc();
    return std::has_facet<Conversion>(locale) && std::use_facet<Conversion>(locale).always_noconv();
}

} // namespace

bool PromptOutput::show(const std::string& question, const StreamDescriptor* watched)
{
    if (!std::cout.good())
        return true;
    std::streambuf* buffer = std::cout.rdbuf();
    const StreamDescriptor output = StreamDescriptor::of(buffer);
    if (watched != nullptr && !output.sameAs(*watched))
        return false;
    switch (output.kind()) {
    case StreamDescriptor::Kind::Synced:
        // A wide-oriented C stream holds its bytes unconverted yet.
        if (std::fwide(output.file(), 0) <= 0)
            return showOnFile(output, question);
        break;
    case StreamDescriptor::Kind::Buffered:
        if (writesAsItHolds(*buffer))
            return showOnDescriptor(output, *buffer, question);
        break;
    case StreamDescriptor::Kind::Unknown:
        break;
    }
    return showThroughBuffer(*buffer, question);
}

// The C stream drops what it holds at the first failed write, an
// interrupted one included, and never writes it again. So the host's output
// it still holds goes out here, before the question and just as surely, and
// leaves the stream; the stream's error flag stays as the host had it.
bool PromptOutput::showOnFile(const StreamDescriptor& output, const std::string& question)
{
    std::FILE* file = output.file();
    flockfile(file);
    const std::size_t pending = __fwriting(file) != 0 ? __fpending(file) : 0;
    std::string text;
    if (pending > 0)
        text.assign(file->_IO_write_base, pending);
    text += question;
    const bool shown = writeAll(output.fd(), text);
    // Written or not, it was the stream's last try: a failed flush drops it too.
    if (pending > 0)
        __fpurge(file);
    funlockfile(file);
    return shown;
}

// The file buffer of an unsynchronised stream, written through, would count
// a write cut short by a full non-blocking descriptor as failed and write
// its start again. So what it holds goes out here, before the question.
bool PromptOutput::showOnDescriptor(const StreamDescriptor& output, std::streambuf& buffer,
                                    const std::string& question)
{
    const char* begin = PutArea::begin(buffer);
    const char* end = PutArea::end(buffer);
    const std::ptrdiff_t pending = begin != nullptr && end > begin ? end - begin : 0;
    std::string text(begin, static_cast<std::size_t>(pending));
    text += question;
    const bool shown = writeAll(output.fd(), text);
    if (pending > 0)
        PutArea::drop(buffer, static_cast<int>(pending));
    return shown;
}

// A buffer of the host's own: all that is known of its descriptor (if it has
// one) is what the buffer reports. Nothing of the stream's state is touched.
bool PromptOutput::showThroughBuffer(std::streambuf& buffer, const std::string& question)
{
    const auto size = static_cast<std::streamsize>(question.size());
    try {
        return buffer.sputn(question.data(), size) == size && buffer.pubsync() != -1;
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        return false;
    }
}

bool PromptOutput::writeAll(int fd, const std::string& text)
{
    utils::HeldPipeSignal held;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom(fd))
            continue;
        if (wrote < 0 && errno == EPIPE)
            held.raised();
        return false;
    }
    return true;
}

// Waits until the descriptor takes more, however long its reader takes.
bool PromptOutput::awaitRoom(int fd)
{
    pollfd output{fd, POLLOUT, 0};
    int ready = 0;
    do
        ready = poll(&output, 1, -1);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (output.revents & POLLNVAL) == 0;
}
