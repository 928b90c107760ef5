#pragma once

#include <memory>
#include <string>
#include <vector>

// An ECMAScript regular expression (std::regex) for the tests' checks.
// <regex> is compiled here once: every test source that included it paid
// seconds of template instantiation, more than twice that in the sanitizer
// build.
namespace ms::test {

class Pattern {
public:
    // Throws std::regex_error for an expression that does not parse.
    explicit Pattern(const std::string& expression);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    // True when the whole text matches.
    bool matchesWhole(const std::string& text) const;
    // The first match in text: the matched text, then each group; empty
    // when nothing matches.
    std::vector<std::string> search(const std::string& text) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> m_compiled;
};

// Pattern(expression).matchesWhole(text), for a check made once.
bool fullMatch(const std::string& text, const std::string& expression);

} // namespace ms::test
