/*
 * Text helpers for trimming, lower-casing and splitting. Splitting on a character uses the
 * standard library. Folding white space, splitting on a pattern and parsing an option use
 * boost::regex, and each catches the matcher's exceptions. On such an exception, folding falls
 * back to a hand-written loop, splitting returns the text whole and option parsing returns
 * nothing.
 */
#include "foundation/parse.h"

#include "foundation/regex.h"

#include <boost/regex.hpp>

#include <cctype>
#include <sstream>

namespace parse {

namespace {

// These are the six characters isspace accepts in the C locale; trim uses this fixed list, while
// the fallback fold follows the current locale.
const char* const WHITE_SPACE = " \t\n\r\f\v";

bool isWhiteSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Same result as the regex form, for the case the matcher gives up.
std::string foldWhiteSpaces(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    // Set after any white-space character, so a run of any length yields one blank: "a \t b"
    // becomes "a b".
    bool inRun = false;
    for (char c : text) {
        if (isWhiteSpace(c)) {
            if (!inRun)
                result += ' ';
            inRun = true;
        } else {
            result += c;
            inRun = false;
        }
    }
    return result;
}

std::string groupText(const boost::smatch& match, std::size_t group)
{
    // An index beyond the pattern's groups and a group that took no part in the match both give
    // the empty text, which splitOption then refuses.
    if (group >= match.size() || !match[group].matched)
        return {};
    return match[group].str();
}

} // namespace

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    // The end is inclusive: for "  ab " first is 2 and last is 3, so 2 characters, "ab", are kept.
    return text.substr(first, last - first + 1);
}

std::string toLower(const std::string& text)
{
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::vector<std::string> split(const std::string& text, char delimiter)
{
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter))
        pieces.push_back(piece);
    return pieces;
}

std::string removeWhiteSpaces(const std::string& text)
{
    try {
        // Compiled once, on the first call; a throw from compiling or from the replace falls back
        // to the hand-written fold.
        static const boost::regex spaces(R"(\s+)", boost::regex::ECMAScript);
        return boost::regex_replace(text, spaces, " ");
    } catch (const std::exception&) {
        return foldWhiteSpaces(text);
    }
}

std::vector<std::string> split(const std::string& text, std::string_view pattern)
{
    std::vector<std::string> pieces;
    try {
        const boost::regex separator(pattern.begin(), pattern.end(), boost::regex::ECMAScript);
        // rest marks the start of the text not yet handed out, and each match closes one piece
        // from rest to where the match begins: with ",", "a,,b" gives "a", "" and "b", while
        // "a,b," gives "a" and "b" because rest already stands at the end.
        auto rest = text.cbegin();
        const boost::sregex_iterator end;
        for (boost::sregex_iterator it(text.cbegin(), text.cend(), separator); it != end; ++it) {
            pieces.emplace_back(rest, (*it)[0].first);
            rest = (*it)[0].second;
        }
        // Reached only when the pattern never matched.
        if (pieces.empty())
            return {text};
        if (rest != text.cend())
            pieces.emplace_back(rest, text.cend());
        return pieces;
    } catch (const std::exception&) {
        // A pattern that does not compile, or a matcher that gives up,
        // separates nothing.
        return {text};
    }
}

std::optional<std::pair<std::string, std::string>> splitOption(const std::string& line,
                                                                const std::string& pattern)
{
    boost::regex option;
    try {
        // A pattern that does not compile gives no option instead of an exception.
        option.assign(pattern, boost::regex::ECMAScript);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    boost::smatch match;
    if (!utils::regex::fullMatch(line, match, option))
        return std::nullopt;
    // Folding comes before trimming, so a group " key\t" becomes " key " and then "key".
    std::string key = trim(removeWhiteSpaces(groupText(match, 1)));
    std::string value = trim(removeWhiteSpaces(groupText(match, 2)));
    if (key.empty() || value.empty())
        return std::nullopt;
    return std::make_pair(std::move(key), std::move(value));
}

} // namespace parse
