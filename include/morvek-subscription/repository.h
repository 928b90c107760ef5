#pragma once

// One apt source entry, as read from a one-line ".list" file, a deb822
// ".sources" stanza or the subscription server's repository list, and as
// written back to the library's own sources file.

#include "morvek-subscription/export.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace web::json {
class object;
}

namespace MorvekSubscription {

class MS_EXPORT Repository {
public:
    enum class Type : std::int32_t { Deb = 0, DebSrc = 1, Unknown = 2 };
    enum class Style : std::int32_t { OneLine = 0, Deb822 = 1, Unknown = 2 };

    using Options = std::map<std::string, std::set<std::string>>;

    // One line of a ".list" file; a plain comment or any other text leaves
    // the entry refused (valid() false).
    explicit Repository(const std::string& line);
    // A literal would otherwise be as good a match for the JSON reader.
    explicit Repository(const char* line) : Repository(std::string(line ? line : "")) {}
    // One stanza already expanded to a single type, URI and suite.
    explicit Repository(const std::map<std::string, std::string>& fields);
    // One element of the server's "repositories" array. An array member
    // holding a non-string element raises web::json::json_exception.
    explicit Repository(const web::json::object& object);

    Repository(const Repository&) = default;
    Repository(Repository&&) = default;
    Repository& operator=(const Repository&) = default;
    Repository& operator=(Repository&&) = default;
    ~Repository() = default;

    bool valid() const { return m_valid; }
    // Whether apt is to use the entry: a refused entry never is.
    bool enable() const { return m_valid && m_enabled; }
    void setEnable(bool enabled) { m_enabled = enabled; }

    const std::string& name() const { return m_name; }
    const std::string& uri() const { return m_uri; }
    const std::string& suite() const { return m_suite; }
    const Options& options() const { return m_options; }
    const std::set<std::string>& components() const { return m_components; }
    Type type() const { return m_type; }
    Style style() const { return m_style; }
    void setName(const std::string& name) { m_name = name; }

    static const std::map<std::string, Type>& strToType();
    static const std::map<Type, std::string>& typeToStr();
    static Type convertType(const std::string& text);
    static std::string convertType(Type type);

    // True when all of "Types", "URIs", "Suites" and "Components" are there.
    static bool isValidEntry(const std::map<std::string, std::string>& fields);

    // No trailing newline in either form.
    std::string toOneLineStyleSource() const;
    std::string toDeb822StyleSource() const;
    // The entry in the style it was read in; "" for a refused entry.
    std::string serialize() const;

    // Identity is type, URI and suite; the rest may differ.
    bool operator==(const Repository& other) const;
    bool operator!=(const Repository& other) const { return !(*this == other); }

private:
    void readOneLine(const std::string& line);
    void readDeb822(const std::map<std::string, std::string>& fields);
    void readJson(const web::json::object& object);

    Type m_type = Type::Unknown;
    Style m_style = Style::Unknown;
    Options m_options;
    std::string m_uri;
    std::string m_suite;
    std::set<std::string> m_components;
    bool m_enabled = false;
    std::string m_name;
    bool m_valid = false;
};

} // namespace MorvekSubscription
