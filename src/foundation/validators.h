#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace utils {

// Reads one T with formatted stream extraction.
template <typename T>
std::optional<T> strTo(const std::string& text)
{
    std::istringstream in(text);
    T value{};
    if (!(in >> value))
        return std::nullopt;
    return value;
}

// Pure verdicts on configuration values: no state, no logging, no throwing.
struct Validators {
    static bool prefix(const std::string& value);
    static bool insecure(const std::string& value);
    static bool syslog(const std::string& value);
    static bool port(const std::string& value);
    static bool baseUrl(const std::string& value);
    static bool file(const std::string& value);
    static bool logFormat(const std::string& value);
    static bool unknown(const std::string& value);
};

} // namespace utils
