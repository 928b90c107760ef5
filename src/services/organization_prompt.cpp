#include "services/organization_prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace {

// anon_inodefs, where eventfd, epoll and timer descriptors live.
constexpr long ANON_INODE_FS = 0x09041934;

// Whether descriptor 0 can carry an answer at all. A host that closed its
// standard input leaves that number to the next descriptor the process
// opens, such as the HTTP library's event descriptor: reading it would take
// the library's own wake-ups, or wait for ever. So only a terminal, another
// device, a pipe, a socket or a file is read.
bool inputDescriptor()
{
    struct stat info {};
    if (fstat(STDIN_FILENO, &info) != 0)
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
    std::cin.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(std::cin.gcount());
    if (std::cin.good()) {
        line.assign(buffer.data(), got - 1); // the newline was counted, not stored
        return true;
    }
    if (std::cin.eof()) {
        // A last line without its newline still counts as the answer.
        if (got > 0) {
            line.assign(buffer.data(), got);
            return true;
        }
        error = std::cin.bad() || std::ferror(stdin) != 0 ? I18n("Standard input cannot be read")
                                                          : I18n("No organization was given on standard input");
        return false;
    }
    // The stream was good before, so the read stopped at the bound. The rest
    // of the line stays unread; the host's stream is left usable.
    std::cin.clear();
    error = I18n("The organization typed is too long");
    return false;
}
