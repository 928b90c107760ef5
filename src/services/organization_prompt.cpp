#include "services/organization_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace {

// anon_inodefs, where eventfd, epoll and timer descriptors live.
constexpr long ANON_INODE_FS = 0x09041934;

// Descriptor 0 as the caller had it when the registration started.
struct CallerInput {
    bool watched = false;
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
};
CallerInput g_callerInput;

// Whether descriptor 0 can carry an answer at all. A host that closed its
// standard input leaves that number to the next descriptor the process
// opens, such as a connection to the server or the HTTP library's event
// descriptor: reading it would take the library's own data or wake-ups, or
// wait for ever. So only the caller's own descriptor 0 is read, and only a
// terminal, another device, a pipe, a socket or a file.
bool inputDescriptor()
{
    struct stat info {};
    if (fstat(STDIN_FILENO, &info) != 0)
        return false;
    if (g_callerInput.watched &&
        (!g_callerInput.open || info.st_dev != g_callerInput.device || info.st_ino != g_callerInput.inode))
        return false;
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
        return false;
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
        return true;
    struct statfs system {};
    return S_ISREG(info.st_mode) && fstatfs(STDIN_FILENO, &system) == 0 && system.f_type != ANON_INODE_FS;
}

} // namespace

void OrganizationPrompt::watchStandardInput()
{
    struct stat info {};
    g_callerInput = {};
    g_callerInput.watched = true;
    if (fstat(STDIN_FILENO, &info) == 0) {
        g_callerInput.open = true;
        g_callerInput.device = info.st_dev;
        g_callerInput.inode = info.st_ino;
    }
}

void OrganizationPrompt::forgetStandardInput()
{
    g_callerInput = {};
}

bool OrganizationPrompt::ask(const std::string& user, const std::vector<std::string>& keys, std::string& answer,
                             I18n& error)
{
    std::cout << I18n("User {} is member of following organizations:", user).str();
    for (std::size_t i = 0; i < keys.size(); ++i)
        std::cout << (i == 0 ? " " : ", ") << keys[i];
    std::cout << std::endl;
    std::cout << I18n("Organization: ").str() << std::flush;
    return readLine(answer, error);
}

// Reads through std::cin, not the descriptor, so that a line the host's
// stream has already buffered is seen, and whatever follows the answer stays
// in the stream for the host. The host's front end may relay the question to
// a person, so there is no time limit.
bool OrganizationPrompt::readLine(std::string& line, I18n& error)
{
    line.clear();
    if (!inputDescriptor() || (!std::cin.good() && !std::cin.eof())) {
        error = I18n("Standard input cannot be read");
        return false;
    }
    // Room for the longest answer and the terminating NUL: a longer line
    // stops the read there, so nothing unbounded is ever taken.
    std::vector<char> buffer(MAX_ANSWER + 1);
    std::size_t stored = 0;
    for (;;) {
        const Part part = readPart(buffer.data() + stored, buffer.size() - stored);
        switch (judge(part, stored + part.got)) {
        case Outcome::Line:
            line.assign(buffer.data(), stored + part.got - 1); // the newline was counted, not stored
            return true;
        case Outcome::Interrupted:
            // What the read took before it stopped is kept; the rest of the
            // line comes with the next read.
            stored += part.got;
            if (awaitInput())
                continue;
            error = I18n("Standard input cannot be read");
            return false;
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
// to throw: the stream's state tells what happened. errno is taken at once,
// and cleared before, so that it names only a failure of this read.
OrganizationPrompt::Part OrganizationPrompt::readPart(char* into, std::size_t room)
{
    Part part;
    errno = 0;
    try {
        std::cin.getline(into, static_cast<std::streamsize>(room));
        part.error = errno;
    } catch (const std::ios_base::failure&) {
        part.error = errno;
    }
    part.got = static_cast<std::size_t>(std::cin.gcount());
    return part;
}

// A failed read shows differently in the two modes of std::cin. Synchronised
// with stdio (the default), std::cin reads through stdin, and stdio reports
// a failed read(2) as the end of input with stdin's error flag set.
// Unsynchronised, std::cin's own file buffer reads descriptor 0 and reports
// it by badbit (libstdc++ makes an interrupted read(2) again itself there,
// so mostly a non-blocking input's EAGAIN comes through). In both, a signal
// whose handler does not restart system calls, or a non-blocking input with
// nothing in it yet, stops the read before the line is there: that is no
// end of input and no failure, so the prompt waits and reads on.
OrganizationPrompt::Outcome OrganizationPrompt::judge(const Part& part, std::size_t length)
{
    if (std::cin.good())
        return Outcome::Line;
    const bool failed =
        std::cin.bad() || (std::cin.eof() && part.error != 0 && std::ferror(stdin) != 0);
    if (failed)
        return part.error == EINTR || part.error == EAGAIN || part.error == EWOULDBLOCK ? Outcome::Interrupted
                                                                                        : Outcome::Failed;
    if (std::cin.eof())
        return Outcome::End;
    // failbit alone: getline stored all it had room for without meeting the
    // newline. Only a line that reached the bound is too long.
    return length == MAX_ANSWER ? Outcome::Bounded : Outcome::Failed;
}

// Waits until descriptor 0 has input (or its end) and lets the stream read
// again. False when waiting itself fails.
bool OrganizationPrompt::awaitInput()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready = 0;
    do
        ready = poll(&input, 1, -1);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    // Only the synchronised stream leaves its failure in stdin's error flag;
    // an unsynchronised one does not touch stdin, so the host's flag stays.
    if (!std::cin.bad())
        std::clearerr(stdin);
    std::cin.clear();
    return true;
}
