#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small pure text helpers shared by the apt sources code and the
// virtualisation detector. Regular expressions go through boost::regex with
// the ECMAScript grammar, so long outside lines cannot exhaust the stack.
namespace parse {

// Strips blanks, "\t", "\n", "\r", "\f" and "\v" from both ends.
std::string trim(const std::string& text);

// Byte-wise tolower of the C library (follows the process's C locale).
std::string toLower(const std::string& text);

// std::getline semantics: empty pieces between delimiters stay, no piece
// after a final delimiter, no pieces at all for the empty text.
std::vector<std::string> split(const std::string& text, char delimiter);

// Every run of white space becomes one blank; the ends are not trimmed.
std::string removeWhiteSpaces(const std::string& text);

// The texts between the matches of pattern: with no match the whole text
// (even when empty) is the one piece; a trailing empty piece is dropped.
std::vector<std::string> split(const std::string& text, std::string_view pattern);

// When the whole line matches pattern, the trimmed and blank-folded texts
// of its groups 1 and 2, provided neither is empty.
std::optional<std::pair<std::string, std::string>> splitOption(const std::string& line,
                                                                const std::string& pattern);

} // namespace parse
