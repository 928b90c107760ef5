#pragma once

#include "foundation/i18n.h"

#include <string>
#include <vector>

// Asks the user on standard output which of several organizations to
// register with, and reads the answer from standard input.
class OrganizationPrompt {
public:
    // How long an answer may take to arrive when standard input is not a
    // terminal (a pipe or a file): nobody is there to type it.
    static constexpr int NON_TERMINAL_WAIT_MS = 3000;
    static constexpr std::size_t MAX_ANSWER = 4096;

    // False with the reason in error when no line can be read: standard
    // input closed, at its end, or not a terminal with nothing to read.
    static bool ask(const std::string& user, const std::vector<std::string>& keys, std::string& answer,
                    I18n& error);

private:
    static bool readLine(std::string& line, I18n& error);
};
