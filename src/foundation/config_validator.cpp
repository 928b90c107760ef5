/*
 * Looks up a section and key in the static two-level table and applies the validator found; any
 * miss keeps the rejecting one.
 */
#include "foundation/config_validator.h"

#include "foundation/validators.h"

ConfigValidator::ConfigValidator(const std::string& section, const std::string& key)
    : m_validator(&utils::Validators::unknown)
{
    const auto sectionIt = s_validatorsMap.find(section);
    if (sectionIt == s_validatorsMap.end())
        return;
    const auto keyIt = sectionIt->second.find(key);
    if (keyIt != sectionIt->second.end())
        m_validator = keyIt->second;
}

bool ConfigValidator::operator()(const std::string& value) const
{
    return m_validator(value);
}

bool ConfigValidator::isValid() const
{
    // A known key is told apart only by its validator differing from the rejecting function's
    // address.
    return m_validator != &utils::Validators::unknown;
}
