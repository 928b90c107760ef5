#pragma once

#include "foundation/i18n.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class StreamDescriptor;

// Asks the user on standard output which of several organizations to
// register with, and reads the answer from standard input.
class OrganizationPrompt {
public:
    static constexpr std::size_t MAX_ANSWER = 4096;
    // How long a read of a stream with no descriptor known waits at most
    // before it tries again, after the stream reported nothing there yet.
    static constexpr std::chrono::milliseconds LONGEST_PAUSE{50};

    // False with the reason in error when the question cannot be shown or
    // no line can be read: standard output or input closed or unusable,
    // input at its end, or the line too long. Waits for the answer as long
    // as it takes, whatever std::cin reads, through the host's signals,
    // with std::cin synchronised with stdio or not.
    static bool ask(const std::string& user, const std::vector<std::string>& keys, std::string& answer,
                    I18n& error);

    // A registration watches the descriptors std::cin and std::cout use
    // from its start to its end, so that the prompt uses only the ones the
    // caller had when it called, not one the process opened meanwhile
    // under the same number.
    static void watchStandardStreams();
    static void forgetStandardStreams();

private:
    // What one read of std::cin took, and errno as that read left it.
    struct Part {
        std::size_t got = 0;
        int error = 0;
    };
    enum class Outcome { Line, Interrupted, End, Bounded, Failed };

    static std::string question(const std::string& user, const std::vector<std::string>& keys);
    static bool readLine(std::string& line, I18n& error);
    static Part readPart(char* into, std::size_t room);
    static Outcome judge(const Part& part, std::size_t length, const StreamDescriptor& input);
    static bool awaitInput(const StreamDescriptor& input);
    static void pause(std::chrono::milliseconds& length, bool progressed);
};
