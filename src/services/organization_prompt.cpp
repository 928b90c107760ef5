#include "services/organization_prompt.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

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

// Reads byte by byte from the descriptor, so that nothing beyond the answer's
// line is taken from the host program's standard input.
bool OrganizationPrompt::readLine(std::string& line, I18n& error)
{
    line.clear();
    const bool terminal = isatty(STDIN_FILENO) == 1;
    for (;;) {
        if (!terminal) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&input, 1, NON_TERMINAL_WAIT_MS);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                error = I18n("No organization was given on standard input");
                return false;
            }
            if (ready < 0 || (input.revents & POLLNVAL)) {
                error = I18n("Standard input cannot be read");
                return false;
            }
        }
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = I18n("Standard input cannot be read");
            return false;
        }
        if (got == 0) {
            // A last line without its newline still counts as the answer.
            if (!line.empty())
                return true;
            error = I18n("No organization was given on standard input");
            return false;
        }
        if (c == '\n')
            return true;
        if (line.size() >= MAX_ANSWER) {
            error = I18n("The organization typed is too long");
            return false;
        }
        line += c;
    }
}
