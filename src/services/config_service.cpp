/*
 * Maps each section and key of the configuration to a pair of closures over the Config singleton.
 * The getter renders the typed value as text, and the setter parses text into the type its Config
 * setter takes. The constructor fills this table once, and list, get and set all go through it, so
 * an unknown key is rejected by get and set alike. save and isValid pass straight through to
 * Config.
 */
#include "services/config_service.h"

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"

#include <sstream>

namespace MorvekSubscription {

namespace {

void logConfigEvent(Logger::MessageType level, const I18n& message)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "config"}, {"text", message.str()}});
}

// Only these four exact spellings count. "True", "yes" or " 1" give nothing, and the setter then
// refuses the value.
std::optional<bool> boolFromText(const std::string& text)
{
    if (text == "1" || text == "true")
        return true;
    if (text == "0" || text == "false")
        return false;
    return std::nullopt;
}

// Read the way a stream extraction reads: leading blanks skipped, the rest
// after the number ignored. A number out of the int range is no number.
std::optional<int> intFromText(const std::string& text)
{
    // For example, "  42abc" gives 42, "abc" or "" give nothing, and "99999999999" sets failbit on
    // overflow, so it gives nothing too.
    std::istringstream in(text);
    int value = 0;
    in >> value;
    if (in.fail())
        return std::nullopt;
    return value;
}

} // namespace

// Each getter and setter is picked by overload on the member's type. A bool member therefore reads
// as "1" or "0" and is set through boolFromText.
ConfigService::ConfigService() : m_config(Singleton<Config>::instance())
{
    auto& server = m_options[Config::SECTION_SERVER];
    server[Config::KEY_PREFIX] = {makeGetter(&Config::prefix), makeSetter(&Config::setPrefix)};
    server[Config::KEY_INSECURE] = {makeGetter(&Config::insecure), makeSetter(&Config::setInsecure)};
    server[Config::KEY_PORT] = {makeGetter(&Config::port), makeSetter(&Config::setPort)};
    server[Config::KEY_BASE_URL] = {makeGetter(&Config::baseUrl), makeSetter(&Config::setBaseUrl)};

    auto& logging = m_options[Config::SECTION_LOGGING];
    logging[Config::KEY_LOGGING_FILE] = {makeGetter(&Config::logFile), makeSetter(&Config::setLogFile)};
    logging[Config::KEY_SYSLOG] = {makeGetter(&Config::syslog), makeSetter(&Config::setSyslog)};
    logging[Config::KEY_LOG_FORMAT] = {makeGetter(&Config::logFormat), makeSetter(&Config::setLogFormat)};
}

ConfigService::Getter ConfigService::makeGetter(std::string (Config::*member)() const) const
{
    Config* config = m_config;
    // The closure captures only the Config pointer, so it stays usable for as long as the
    // singleton lives, independent of this object's other state.
    return [config, member] { return (config->*member)(); };
}

ConfigService::Getter ConfigService::makeGetter(bool (Config::*member)() const) const
{
    Config* config = m_config;
    // "1" and "0" are spellings boolFromText accepts, so a value read back here can be set again
    // unchanged.
    return [config, member] { return std::string((config->*member)() ? "1" : "0"); };
}

ConfigService::Getter ConfigService::makeGetter(int (Config::*member)() const) const
{
    Config* config = m_config;
    return [config, member] { return std::to_string((config->*member)()); };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*member)(const std::string&))
{
    Config* config = m_config;
    return [config, member](const std::string& text) { return (config->*member)(text); };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*member)(bool))
{
    Config* config = m_config;
    return [config, member](const std::string& text) {
        const auto value = boolFromText(text);
        if (!value) {
            Logger::print(Logger::Warning, I18n("\"{}\" is not a bool value", text));
            return false;
        }
        return (config->*member)(*value);
    };
}

ConfigService::Setter ConfigService::makeSetter(bool (Config::*member)(int))
{
    Config* config = m_config;
    return [config, member](const std::string& text) {
        const auto value = intFromText(text);
        // Text that is not a number is refused with a warning before Config is touched.
        if (!value) {
            Logger::print(Logger::Warning, I18n("\"{}\" is not an int value", text));
            return false;
        }
        return (config->*member)(*value);
    };
}

// Returns a pointer into m_options, which only the constructor fills. The result is nullptr when
// either the section or the key is unknown.
const std::pair<ConfigService::Getter, ConfigService::Setter>* ConfigService::find(
    const std::string& section, const std::string& key) const
{
    const auto sectionEntry = m_options.find(section);
    if (sectionEntry == m_options.end())
        return nullptr;
    const auto keyEntry = sectionEntry->second.find(key);
    if (keyEntry == sectionEntry->second.end())
        return nullptr;
    return &keyEntry->second;
}

ConfigService::Options ConfigService::list() const
{
    Options options;
    // Every getter runs now, so the values include unsaved set calls. The map orders entries by
    // section, then by key.
    for (const auto& [section, keys] : m_options) {
        for (const auto& [key, accessors] : keys)
            options[{section, key}] = accessors.first();
    }
    return options;
}

std::optional<std::string> ConfigService::get(const std::string& section, const std::string& key) const
{
    const auto* accessors = find(section, key);
    if (!accessors) {
        Logger::print(Logger::Error, I18n("Incorrect option {}.{}", section, key));
        return std::nullopt;
    }
    return accessors->first();
}

bool ConfigService::set(const std::string& section, const std::string& key, const std::string& value)
{
    // Every request is recorded, also one refused below.
    logConfigEvent(Logger::Info, I18n("Config changed. Section: {}. Changes: {}={}", section, key, value));
    const auto* accessors = find(section, key);
    if (!accessors) {
        logConfigEvent(Logger::Error, I18n("Incorrect option {}.{}", section, key));
        return false;
    }
    // The Config setter's own result is returned, so a value it rejects yields false even though
    // the request was already logged.
    return accessors->second(value);
}

bool ConfigService::save(std::string* error) const
{
    return m_config->save(error);
}

bool ConfigService::isValid(Options* errors) const
{
    return m_config->isValid(errors);
}

} // namespace MorvekSubscription
