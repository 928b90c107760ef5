#include "morvek-subscription/repository.h"

#include "apt/apt_sources_parser.h"
#include "foundation/parse.h"
#include "foundation/regex.h"

#include <boost/regex.hpp>
#include <cpprest/json.h>
#include <fmt/format.h>

#include <vector>

namespace MorvekSubscription {

namespace {

const char* const OPTION_PATTERN = R"(^([\w-]+)=(.+)$)";

// Blank-folded and trimmed text of a group; "" when it took no part.
std::string groupText(const boost::smatch& match, std::size_t group)
{
    if (!match[group].matched)
        return {};
    return parse::trim(parse::removeWhiteSpaces(match[group].str()));
}

// The non-empty pieces of text between matches of separator. An empty
// piece is no value: keeping it would only write "arch=,amd64".
std::set<std::string> splitValues(const std::string& text, std::string_view separator)
{
    std::set<std::string> values;
    for (auto& piece : parse::split(text, separator)) {
        if (!piece.empty())
            values.insert(std::move(piece));
    }
    return values;
}

// Apt's one-line parser knows its options only by their lower-case names
// and silently drops any other spelling, so the deb822 names that carry an
// architecture restriction or a key pinning must be translated.
std::string oneLineOptionName(const std::string& name)
{
    if (name == "Architectures")
        return "arch";
    if (name == "Signed-By")
        return "signed-by";
    return name;
}

// The deb822 reader, like apt's, knows these options only by their deb822
// field names, so one-line names read earlier must be written that way or
// the restriction is gone after the next rewrite.
std::string deb822OptionName(const std::string& name)
{
    if (name == "arch")
        return "Architectures";
    if (name == "signed-by")
        return "Signed-By";
    return name;
}

std::string join(const std::set<std::string>& values, const char* separator)
{
    return fmt::format("{}", fmt::join(values, separator));
}

} // namespace

Repository::Repository(const std::string& line)
{
    readOneLine(line);
}

Repository::Repository(const std::map<std::string, std::string>& fields)
{
    readDeb822(fields);
}

Repository::Repository(const web::json::object& object)
{
    readJson(object);
}

const std::map<std::string, Repository::Type>& Repository::strToType()
{
    static const std::map<std::string, Type> table{{"deb", Type::Deb}, {"deb-src", Type::DebSrc}};
    return table;
}

const std::map<Repository::Type, std::string>& Repository::typeToStr()
{
    static const std::map<Type, std::string> table{{Type::Deb, "deb"}, {Type::DebSrc, "deb-src"}};
    return table;
}

Repository::Type Repository::convertType(const std::string& text)
{
    const auto found = strToType().find(text);
    return found == strToType().end() ? Type::Unknown : found->second;
}

std::string Repository::convertType(Type type)
{
    const auto found = typeToStr().find(type);
    return found == typeToStr().end() ? std::string() : found->second;
}

bool Repository::isValidEntry(const std::map<std::string, std::string>& fields)
{
    for (const char* key : {"Types", "URIs", "Suites", "Components"}) {
        if (fields.count(key) == 0)
            return false;
    }
    return true;
}

void Repository::readOneLine(const std::string& line)
{
    static const boost::regex pattern(
        R"(^\s*(\#*)\s*(deb(?:-src)?)(?:\s+\[([^\]]*)\])?\s+([^\s]+)\s+([^\s]+)\s+([a-z\-\s\d]*)(?:\s*#(.*))?$)",
        boost::regex::ECMAScript);
    boost::smatch match;
    if (!utils::regex::fullMatch(line, match, pattern))
        return;

    m_valid = true;
    m_style = Style::OneLine;
    m_enabled = groupText(match, 1).empty();
    m_type = convertType(groupText(match, 2));
    for (const auto& item : parse::split(groupText(match, 3), " ")) {
        const auto option = parse::splitOption(item, OPTION_PATTERN);
        if (!option)
            continue;
        auto values = splitValues(option->second, ",");
        if (!values.empty())
            m_options[option->first] = std::move(values);
    }
    m_uri = groupText(match, 4);
    m_suite = groupText(match, 5);
    // "deb U S " has no components, not one empty one.
    m_components = splitValues(groupText(match, 6), " ");
    m_name = groupText(match, 7);
}

void Repository::readDeb822(const std::map<std::string, std::string>& fields)
{
    if (!isValidEntry(fields))
        return;
    m_valid = true;
    m_style = Style::Deb822;

    const auto enabled = fields.find("Enabled");
    m_enabled = enabled == fields.end() || enabled->second == "yes";
    m_type = convertType(fields.at("Types"));
    for (const char* key : {"Architectures", "Signed-By", "Trusted"}) {
        const auto field = fields.find(key);
        if (field == fields.end())
            continue;
        // Apt's own list syntax: values are separated by blanks or commas.
        auto values = splitValues(field->second, R"([\s,]+)");
        if (!values.empty())
            m_options[key] = std::move(values);
    }
    m_uri = fields.at("URIs");
    m_suite = fields.at("Suites");
    m_components = splitValues(fields.at("Components"), " ");
    const auto name = fields.find("X-Repolib-Name");
    m_name = name == fields.end() ? std::string() : name->second;
}

void Repository::readJson(const web::json::object& object)
{
    std::vector<std::string> lines;
    for (const auto& member : object) {
        const auto& value = member.second;
        if (value.is_string()) {
            lines.push_back(fmt::format("{}: {}", member.first, value.as_string()));
        } else if (value.is_array()) {
            std::vector<std::string> elements;
            for (const auto& element : value.as_array())
                elements.push_back(element.as_string());
            lines.push_back(fmt::format("{}: {}", member.first, fmt::join(elements, " ")));
        }
    }
    // Only the first combination of a multi-valued element is kept, so only
    // that one is built.
    const auto entries = AptSourcesParser::parseDeb822StyleSource(lines, 1);
    if (!entries.empty())
        *this = entries.front();
}

std::string Repository::toOneLineStyleSource() const
{
    std::string options = " ";
    if (!m_options.empty()) {
        // Two spellings of one option (say "arch" and "Architectures") end
        // up under the one name apt reads.
        std::map<std::string, std::set<std::string>> written;
        for (const auto& [name, values] : m_options)
            written[oneLineOptionName(name)].insert(values.begin(), values.end());
        std::vector<std::string> items;
        for (const auto& [name, values] : written)
            items.push_back(fmt::format("{}={}", name, join(values, ",")));
        options = fmt::format(" [ {} ] ", fmt::join(items, " "));
    }
    return fmt::format("{}{}{}{} {} {}{}", m_enabled ? "" : "#", convertType(m_type), options,
                       m_uri, m_suite, join(m_components, " "),
                       m_name.empty() ? std::string() : " # " + m_name);
}

std::string Repository::toDeb822StyleSource() const
{
    std::map<std::string, std::string> fields;
    if (!m_enabled)
        fields["Enabled"] = "no";
    fields["Types"] = convertType(m_type);
    fields["URIs"] = m_uri;
    fields["Suites"] = m_suite;
    fields["Components"] = join(m_components, " ");
    std::map<std::string, std::set<std::string>> options;
    for (const auto& [name, values] : m_options)
        options[deb822OptionName(name)].insert(values.begin(), values.end());
    for (const auto& [name, values] : options)
        fields[name] = join(values, " ");

    std::vector<std::string> lines;
    for (const auto& [key, value] : fields)
        lines.push_back(fmt::format("{}: {}", key, value));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string Repository::serialize() const
{
    switch (m_style) {
    case Style::OneLine:
        return toOneLineStyleSource();
    case Style::Deb822:
        return toDeb822StyleSource();
    case Style::Unknown:
        break;
    }
    return {};
}

bool Repository::operator==(const Repository& other) const
{
    return m_type == other.m_type && m_uri == other.m_uri && m_suite == other.m_suite;
}

} // namespace MorvekSubscription
