#pragma once

#include <string>

namespace MorvekSubscription {

// What a registration was asked for.
struct RegisterServiceArguments {
    std::string username;
    std::string password;
    std::string organization; // empty: the user's only organization, or a prompt
    std::string serverUrl;    // empty: the configured server
    bool force = false;       // drop an existing registration first
};

} // namespace MorvekSubscription
