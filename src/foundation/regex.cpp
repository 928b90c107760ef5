/*
 * Each wrapper calls boost::regex_match, which must cover the whole text, or boost::regex_search,
 * which accepts a match anywhere, and answers false when either throws.
 */
#include "foundation/regex.h"

namespace utils::regex {

bool fullMatch(const std::string& text, const boost::regex& pattern)
{
    try {
        return boost::regex_match(text, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

bool fullMatch(const std::string& text, boost::smatch& match, const boost::regex& pattern)
{
    try {
        return boost::regex_match(text, match, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

bool search(const std::string& text, const boost::regex& pattern)
{
    try {
        // The overloads without a match object only report whether a match exists.
        return boost::regex_search(text, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

bool search(const std::string& text, boost::smatch& match, const boost::regex& pattern)
{
    try {
        return boost::regex_search(text, match, pattern);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace utils::regex
