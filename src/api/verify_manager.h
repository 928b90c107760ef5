#pragma once

#include <string>

class VerifyManager {
public:
    VerifyManager() = delete;

    // Asks the exported client status, so the answer is the one a front end
    // would get at the same moment.
    static bool isRegisteredSystem();

    // The machine field of uname (e.g. x86_64); empty when uname fails.
    static std::string systemArch();
};
