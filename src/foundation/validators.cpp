#include "foundation/validators.h"

#include "foundation/regex.h"

#include <boost/asio/ip/address.hpp>

namespace utils {
namespace {

bool matches(const std::string& value, const char* pattern)
{
    return regex::fullMatch(value, boost::regex(pattern, boost::regex::ECMAScript));
}

bool inPortRange(const std::string& digits)
{
    const auto number = strTo<int>(digits);
    return number && *number >= 1 && *number <= 65535;
}

bool isIpAddress(const std::string& text)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

} // namespace

bool Validators::prefix(const std::string& value)
{
    return matches(value, R"(^(\/[^\/]*)+$)");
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
    return matches(value, R"(^[1-9][0-9]{0,4}$)") && inPortRange(value);
}

bool Validators::logFormat(const std::string& value)
{
    return matches(value, R"(^(plain|json)$)");
}

bool Validators::file(const std::string& value)
{
    if (value.empty())
        return true;
    return matches(value, R"(^(\/[^\/ ]*)+\/?([^\/]+)(\.[^\/]+)?$)");
}

bool Validators::unknown(const std::string&)
{
    return false;
}

bool Validators::baseUrl(const std::string& value)
{
    static const boost::regex url(
        R"(^(https://)(([-A-Za-z0-9]+\.)*[-A-Za-z0-9]+\.?|(([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0)|\[[:0-9A-Fa-f]+\])(:([1-9][0-9]{0,4}))?((\/[^\/]*)+)?$)",
        boost::regex::ECMAScript);
    boost::smatch match;
    if (!regex::fullMatch(value, match, url))
        return false;

    std::string host = match[2].str();
    if (matches(host, R"(^(([1-9][0-9]{0,2}|0)\.){3}([1-9][0-9]{0,2}|0)$)") && !isIpAddress(host))
        return false;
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
