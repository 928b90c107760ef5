#include "services/organization_prompt.h"

#include "foundation/at_return.h"
#include "foundation/cancelled_thread.h"
#include "services/prompt_output.h"
#include "services/stream_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

namespace {

// anon_inodefs, where eventfd, epoll and timer descriptors live.
constexpr long ANON_INODE_FS = 0x09041934;

// What std::cin and std::cout used when the caller started the registration.
struct CallerStreams {
    bool watched = false;
    StreamDescriptor input;
    StreamDescriptor output;
};
CallerStreams g_caller;

// Whether what std::cin reads can carry an answer at all. A host that closed
// its standard input leaves that number to the next descriptor the process
// opens, such as a connection to the server or the HTTP library's event
// descriptor: reading it would take the library's own data or wake-ups, or
// wait for ever. So only the caller's own descriptor is read, and only a
// terminal, another device, a pipe, a socket or a file. A buffer of the
// host's own reads from wherever the host made it read; only its stream
// can tell.
bool readable(const StreamDescriptor& input)
{
    if (g_caller.watched && !input.sameAs(g_caller.input))
        return false;
    if (!input.known())
        return true;
    struct stat info {};
    if (!input.open() || fstat(input.fd(), &info) != 0)
        return false;
    const int flags = fcntl(input.fd(), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
        return false;
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        return true;
    struct statfs system {};
    return S_ISREG(info.st_mode) && fstatfs(input.fd(), &system) == 0 && system.f_type != ANON_INODE_FS;
}

} // namespace

void OrganizationPrompt::watchStandardStreams()
{
    g_caller.watched = true;
    g_caller.input = StreamDescriptor::of(std::cin.rdbuf());
    g_caller.output = StreamDescriptor::of(std::cout.rdbuf());
}

void OrganizationPrompt::forgetStandardStreams()
{
    g_caller = {};
}

bool OrganizationPrompt::ask(const std::string& user, const std::vector<std::string>& keys, std::string& answer,
                             I18n& error)
{
    answer.clear();
    if (!PromptOutput::show(question(user, keys), g_caller.watched ? &g_caller.output : nullptr)) {
        error = I18n("Standard output cannot be written");
        return false;
    }
    return readLine(answer, error);
}

std::string OrganizationPrompt::question(const std::string& user, const std::vector<std::string>& keys)
{
    std::string text = I18n("User {} is member of following organizations:", user).str();
    for (std::size_t i = 0; i < keys.size(); ++i)
        text += (i == 0 ? " " : ", ") + keys[i];
    text += '\n';
    text += I18n("Organization: ").str();
    return text;
}

// Reads through std::cin, not the descriptor, so that a line the host's
// stream has already buffered is seen, and whatever follows the answer stays
// in the stream for the host. The host's front end may relay the question to
// a person, so there is no time limit.
bool OrganizationPrompt::readLine(std::string& line, I18n& error)
{
    line.clear();
    const StreamDescriptor input = StreamDescriptor::of(std::cin.rdbuf());
    if (!readable(input) || (!std::cin.good() && !std::cin.eof())) {
        error = I18n("Standard input cannot be read");
        return false;
    }
    // The question is out already: std::cin's tie would only flush
    // std::cout again, and mark it failed where the host left it failed.
    std::ostream* const tied = std::cin.tie(nullptr);
    const utils::AtReturn retie([tied] { std::cin.tie(tied); });
    // Room for the longest answer and the terminating NUL: a longer line
    // stops the read there, so nothing unbounded is ever taken.
    std::vector<char> buffer(MAX_ANSWER + 1);
    std::size_t stored = 0;
    std::chrono::milliseconds pauseLength{0};
    for (;;) {
        const Part part = readPart(buffer.data() + stored, buffer.size() - stored);
        switch (judge(part, stored + part.got, input)) {
        case Outcome::Line:
            line.assign(buffer.data(), stored + part.got - 1); // the newline was counted, not stored
            return true;
        case Outcome::Interrupted:
            // What the read took before it stopped is kept; the rest of the
            // line comes with the next read.
            stored += part.got;
            if (input.known()) {
                if (!awaitInput(input)) {
                    error = I18n("Standard input cannot be read");
                    return false;
                }
            } else {
                pause(pauseLength, part.got > 0);
            }
            // Only the synchronised stream leaves its failure in its C
            // stream's error flag; the others do not touch any.
            if (input.kind() == StreamDescriptor::Kind::Synced)
                std::clearerr(input.file());
            std::cin.clear();
            continue;
        case Outcome::End:
            stored += part.got;
            // A last line without its newline still counts as the answer.
            if (stored > 0) {
                line.assign(buffer.data(), stored);
                return true;
            }
            error = I18n("No organization was given on standard input");
            return false;
        case Outcome::Bounded:
            // The rest of the line stays unread; the stream is left usable.
            std::cin.clear();
            error = I18n("The organization typed is too long");
            return false;
        case Outcome::Failed:
            break;
        }
        error = I18n("Standard input cannot be read");
        return false;
    }
}

// One getline into room bytes, whatever exceptions the host asked std::cin
// to throw: the stream's state tells what happened. (A buffer of the host's
// own may throw anything; with badbit among the exceptions, the stream
// passes that on.) errno is taken at once, and cleared before, so that it
// names only a failure of this read.
OrganizationPrompt::Part OrganizationPrompt::readPart(char* into, std::size_t room)
{
    Part part;
    errno = 0;
    try {
        std::cin.getline(into, static_cast<std::streamsize>(room));
        part.error = errno;
    } catch (...) {
        if (utils::unwindingCancelledThread())
            throw;
        part.error = errno;
    }
    part.got = static_cast<std::size_t>(std::cin.gcount());
    return part;
}

// A failed read shows differently in the two kinds of file buffer.
// Synchronised with stdio (std::cin's default), the buffer reads through a
// C stream, and stdio reports a failed read(2) as the end of input with the
// C stream's error flag set. Unsynchronised, the file buffer reads its
// descriptor itself and reports a failure by badbit (libstdc++ makes an
// interrupted read(2) again itself there, so mostly a non-blocking input's
// EAGAIN comes through), and so does any buffer that throws with errno
// telling why. In all, a signal whose handler does not restart system
// calls, or a non-blocking input with nothing in it yet, stops the read
// before the line is there: that is no end of input and no failure, so the
// prompt waits and reads on.
OrganizationPrompt::Outcome OrganizationPrompt::judge(const Part& part, std::size_t length,
                                                      const StreamDescriptor& input)
{
    if (std::cin.good())
        return Outcome::Line;
    const bool stdioFailed = input.kind() == StreamDescriptor::Kind::Synced && std::cin.eof() &&
                             part.error != 0 && std::ferror(input.file()) != 0;
    if (std::cin.bad() || stdioFailed)
        return part.error == EINTR || part.error == EAGAIN || part.error == EWOULDBLOCK ? Outcome::Interrupted
                                                                                        : Outcome::Failed;
    if (std::cin.eof())
        return Outcome::End;
    // failbit alone: getline stored all it had room for without meeting the
    // newline. Only a line that reached the bound is too long.
    return length == MAX_ANSWER ? Outcome::Bounded : Outcome::Failed;
}

// Waits until the descriptor std::cin's buffer reads has input (or its end).
// False when waiting itself fails.
bool OrganizationPrompt::awaitInput(const StreamDescriptor& input)
{
    pollfd wanted{input.fd(), POLLIN, 0};
    int ready = 0;
    do
        ready = poll(&wanted, 1, -1);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (wanted.revents & POLLNVAL) == 0;
}

// Of a buffer that reads no known descriptor there is nothing to wait on:
// the stream is tried again after a pause that grows up to a bound, and
// starts short again once input came, so a waiting prompt costs next to no
// CPU and a line typed in parts is read soon after each part. A signal does
// not cut the pause short.
void OrganizationPrompt::pause(std::chrono::milliseconds& length, bool progressed)
{
    using std::chrono::milliseconds;
    length = progressed || length.count() == 0 ? milliseconds(1) : std::min(length * 2, LONGEST_PAUSE);
    timespec left{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
