#pragma once

#include <map>
#include <string>

// Binds a configuration key to the validator of its values; a key outside
// the table gets the validator that rejects everything.
class ConfigValidator {
public:
    using Validator = bool (*)(const std::string&);
    using Table = std::map<std::string, std::map<std::string, Validator>>;

    ConfigValidator(const std::string& section, const std::string& key);

    bool operator()(const std::string& value) const;
    bool isValid() const;

    static const Table s_validatorsMap;

private:
    Validator m_validator;
};
