/*
 * Decides whether configuration values are well formed. It combines ECMAScript regexes with checks
 * a regex cannot make: UTF-8 well-formedness, the numeric port range and an IP address parse. Each
 * verdict is static and keeps no state, and syslog reuses insecure's rule.
 */
#include "foundation/validators.h"

#include "foundation/regex.h"

#include <boost/asio/ip/address.hpp>

namespace utils {
namespace {

// Compiles the pattern again on every call, unlike the static pattern that baseUrl keeps.
bool matches(const std::string& value, const char* pattern)
{
    return regex::fullMatch(value, boost::regex(pattern, boost::regex::ECMAScript));
}

bool inPortRange(const std::string& digits)
{
    // strTo reads the digits with stream extraction, so text that does not fit an int gives no
    // number and is refused.
    const auto number = strTo<int>(digits);
    return number && *number >= 1 && *number <= 65535;
}

bool isIpAddress(const std::string& text)
{
    // make_address accepts both IPv4 and IPv6 text, and its error-code form reports a bad address
    // without throwing.
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

// Well-formed UTF-8 without control characters (C0, DEL, C1). Anything
// else would not survive a save unchanged (the YAML writer turns invalid
// bytes into U+FFFD) or would reach paths, URLs and log lines as is.
bool isPlainText(const std::string& value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t size = value.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        // An ASCII byte is one character, refused when it is a C0 control (below 0x20) or DEL.
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7f)
                return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned int codePoint = 0;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through
        // to the refusal, as do stray continuation bytes (0x80–0xBF) and 0xF5 upward.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            codePoint = lead & 0x1fu;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            codePoint = lead & 0x0fu;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused.
        if (size - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xc0u) != 0x80u)
                return false;
            // Example: "é" as C3 A9 gives 0xC3&0x1F = 3, then (3<<6)|(0xA9&0x3F) = 0xC0|0x29 =
            // U+00E9, which is accepted. C2 85 gives U+0085, a C1 control, which is refused.
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3fu);
        }
        // Overlong forms, surrogates, values past U+10FFFF and C1 controls.
        const bool overlong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
        if (overlong || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff
            || (codePoint >= 0x80 && codePoint <= 0x9f))
            return false;
        i += length;
    }
    return true;
}

} // namespace

bool Validators::prefix(const std::string& value)
{
    // Each slash-separated part may be empty, so "/" and "//a" pass, while text without a leading
    // slash does not.
    return isPlainText(value) && matches(value, R"(^(\/[^\/]*)+$)");
}

bool Validators::insecure(const std::string& value)
{
    return matches(value, R"(^[Tt]rue|[Ff]alse|1|0$)");
}

bool Validators::syslog(const std::string& value)
{
    return insecure(value);
}

bool Validators::port(const std::string& value)
{
    // The regex keeps to one to five digits without a leading zero, and inPortRange then refuses
    // values from 65536 to 99999, such as 70000.
    return matches(value, R"(^[1-9][0-9]{0,4}$)") && inPortRange(value);
}

bool Validators::logFormat(const std::string& value)
{
    return matches(value, R"(^(plain|json)$)");
}

bool Validators::file(const std::string& value)
{
    // An empty path passes. Otherwise the path must be absolute, its directory parts may hold no
    // spaces, and its last part may be any text without a slash.
    if (value.empty())
        return true;
    return isPlainText(value) && matches(value, R"(^(\/[^\/ ]*)+\/?([^\/]+)(\.[^\/]+)?$)");
}

bool Validators::unknown(const std::string&)
{
    return false;
}

bool Validators::baseUrl(const std::string& value)
{
    if (!isPlainText(value))
        return false;
    // Only https is accepted. The host is a dotted name, a dotted quad or a bracketed IPv6
    // literal, followed by an optional port and path. Group 2 holds the host and group 8 the port
    // digits.
    static const boost::regex url(
        R"(^(https://)(([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.?|(([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0)|\[[:0-9A-Fa-f]+\])(:([1-9][0-9]{0,4}))?((\/[^\/]*)+)?$)",
        boost::regex::ECMAScript);
    boost::smatch match;
    if (!regex::fullMatch(value, match, url))
        return false;

    std::string host = match[2].str();
    if (matches(host, R"(^(([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0)$)") && !isIpAddress(host))
        return false;
    // The brackets are stripped before parsing, so "[::1]" is checked as "::1".
    if (matches(host, R"(^\[[:0-9A-Fa-f]+\]$)")) {
        host = host.substr(1, host.size() - 2);
        if (!isIpAddress(host))
            return false;
    }
    if (match[8].matched && !inPortRange(match[8].str()))
        return false;
    return true;
}

} // namespace utils
