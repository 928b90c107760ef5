// The server URL given to a registration and every configuration value
// rule, with outside text. Whatever the URL sets, the configuration's
// values still satisfy their own rules; the rules never crash or throw.
#include "fuzz_support.h"

#include "foundation/config.h"
#include "foundation/config_validator.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "foundation/validators.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Logger::m_logFilePath.clear();
    Logger::m_isSyslog = false;
    Logger::setVerbose(false);
    const std::string input = ms::fuzz::text(data, size);

    for (const auto& [section, keys] : ConfigValidator::s_validatorsMap) {
        for (const auto& entry : keys) {
            const bool accepted = ConfigValidator(section, entry.first)(input);
            // No rule takes a value that a save would rewrite or that could
            // carry a line break into a path, a URL or a log line.
            if (accepted)
                ms::fuzz::check(input.find_first_of("\n\r\t") == std::string::npos,
                                section + "." + entry.first + " refuses control characters", input);
        }
    }
    utils::Validators::unknown(input);
    utils::strTo<int>(input);

    Config& config = *Singleton<Config>::instance();
    const std::string baseUrl = config.baseUrl();
    const std::string prefix = config.prefix();
    const int port = config.port();
    if (!utils::parseUrl(input))
        ms::fuzz::check(config.baseUrl() == baseUrl && config.port() == port && config.prefix() == prefix,
                        "a refused URL changes nothing", input);
    ms::fuzz::check(utils::Validators::baseUrl(config.baseUrl()), "the base URL stays valid", input);
    ms::fuzz::check(utils::Validators::prefix(config.prefix()), "the prefix stays valid", input);
    ms::fuzz::check(utils::Validators::port(std::to_string(config.port())), "the port stays valid", input);
    config.setBaseUrl(baseUrl);
    config.setPrefix(prefix);
    config.setPort(port);
    return 0;
}
