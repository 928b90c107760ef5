/*
 * Keeps std::regex behind Pattern's Compiled struct, so only this source instantiates <regex>.
 * Each Pattern compiles its expression once, in its constructor, and reuses it for every match.
 */
#include "support/pattern.h"

#include <regex>

namespace ms::test {

struct Pattern::Compiled {
    std::regex regex;
};

Pattern::Pattern(const std::string& expression)
    : m_compiled(new Compiled{std::regex(expression)})
{
}

// Defaulted here, where Compiled is complete, because unique_ptr's deleter needs the full type; a
// moved-from Pattern holds no Compiled and must not be matched.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::matchesWhole(const std::string& text) const
{
    return std::regex_match(text, m_compiled->regex);
}

std::vector<std::string> Pattern::search(const std::string& text) const
{
    std::smatch match;
    if (!std::regex_search(text, match, m_compiled->regex))
        return {};
    std::vector<std::string> groups;
    // Element 0 is the whole match; a group that did not take part gives an empty string.
    for (const auto& group : match)
        groups.push_back(group.str());
    return groups;
}

bool fullMatch(const std::string& text, const std::string& expression)
{
    return Pattern(expression).matchesWhole(text);
}

} // namespace ms::test
