#pragma once

#include "foundation/i18n.h"

#include <cstddef>
#include <string>
#include <vector>

// Asks the user on standard output which of several organizations to
// register with, and reads the answer from standard input.
class OrganizationPrompt {
public:
    static constexpr std::size_t MAX_ANSWER = 4096;

    // False with the reason in error when no line can be read: standard
    // input closed or unreadable, at its end, or the line too long. Waits
    // for the answer as long as it takes, whatever standard input is, through
    // the host's signals, with std::cin synchronised with stdio or not.
    static bool ask(const std::string& user, const std::vector<std::string>& keys, std::string& answer,
                    I18n& error);

    // A registration watches standard input from its start to its end, so
    // that the prompt reads only the descriptor 0 the caller had when it
    // called, not one the process opened meanwhile under that number.
    static void watchStandardInput();
    static void forgetStandardInput();

private:
    // What one read of std::cin took, and errno as that read left it.
    struct Part {
        std::size_t got = 0;
        int error = 0;
    };
    enum class Outcome { Line, Interrupted, End, Bounded, Failed };

    static bool readLine(std::string& line, I18n& error);
    static Part readPart(char* into, std::size_t room);
    static Outcome judge(const Part& part, std::size_t length);
    static bool awaitInput();
};
