#include "foundation/utils.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/regex.h"
#include "foundation/singleton.h"

#include <charconv>

namespace utils {

namespace {

const boost::regex& serverUrlPattern()
{
    // Scheme and host, an optional ":", optional port digits and an
    // optional path of letters, digits, "-", "." and "/".
    static const boost::regex pattern(
        R"(^(https?\:\/\/[a-zA-Z0-9\-\.]+)(:)?([0-9]+)?(\/[a-zA-Z0-9\-\.\/]+)?$)",
        boost::regex::ECMAScript);
    return pattern;
}

void applyPort(Config& config, const std::string& digits)
{
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        // Too many digits for an int: refused like any other bad port.
        Logger::print(Logger::Error,
                      I18n("Invalid value \"{}\" for {}.{}", digits, Config::SECTION_SERVER, Config::KEY_PORT));
        return;
    }
    config.setPort(port);
}

} // namespace

bool parseUrl(const std::string& url)
{
    if (url.empty())
        return true;

    boost::smatch match;
    if (!regex::fullMatch(url, match, serverUrlPattern()))
        return false;

    Config& config = *Singleton<Config>::instance();
    config.setBaseUrl(match[1].str());
    if (match[3].matched)
        applyPort(config, match[3].str());
    if (match[4].matched) {
        std::string prefix = match[4].str();
        if (!prefix.empty() && prefix.back() == '/')
            prefix.pop_back();
        config.setPrefix(prefix);
    }
    return true;
}

} // namespace utils
