#pragma once

#include <cstdint>
#include <string>

// How the shared REST client authenticates its next requests.
struct AuthInfo {
    enum class Type : std::int32_t {
        UserPassword = 0,
        ConsumerCertificate = 1,
        None = 2,
    };

    Type type;
    std::string username;
    std::string password;
};
