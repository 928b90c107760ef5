#pragma once

#include <boost/regex.hpp>

#include <string>

// Regular expressions over outside text go through boost::regex, whose
// matcher does not recurse per character (libstdc++'s std::regex overflows
// the stack on long input). A matcher that gives up on pathological input
// throws; these wrappers turn that into "no match".
namespace utils::regex {

bool fullMatch(const std::string& text, const boost::regex& pattern);
bool fullMatch(const std::string& text, boost::smatch& match, const boost::regex& pattern);
bool search(const std::string& text, const boost::regex& pattern);
bool search(const std::string& text, boost::smatch& match, const boost::regex& pattern);

} // namespace utils::regex
