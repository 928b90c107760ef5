#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

class Config;

namespace MorvekSubscription {

// The seven keys of the configuration file as text: each read goes through
// the typed getter of Config and each change through its validated setter,
// so a value refused when the file is loaded is refused here as well.
// Changes live in the running process until save() writes the file.
class ConfigService {
public:
    using Getter = std::function<std::string()>;
    using Setter = std::function<bool(const std::string&)>;
    using Options = std::map<std::pair<std::string, std::string>, std::string>;

    ConfigService();

    Options list() const;
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    bool set(const std::string& section, const std::string& key, const std::string& value);
    bool save(std::string* error) const;
    bool isValid(Options* errors) const;

private:
    Getter makeGetter(std::string (Config::*member)() const) const;
    Getter makeGetter(bool (Config::*member)() const) const;
    Getter makeGetter(int (Config::*member)() const) const;
    Setter makeSetter(bool (Config::*member)(const std::string&));
    Setter makeSetter(bool (Config::*member)(bool));
    Setter makeSetter(bool (Config::*member)(int));

    const std::pair<Getter, Setter>* find(const std::string& section, const std::string& key) const;

    Config* m_config;
    std::map<std::string, std::map<std::string, std::pair<Getter, Setter>>> m_options;
};

} // namespace MorvekSubscription
