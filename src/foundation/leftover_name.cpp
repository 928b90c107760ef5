/*
 * Makes and reads the names of the hidden files kept beside a replaced file. The builders stamp
 * the current process id from getpid; parse tries a record, then a staged file, then a backup, and
 * returns the first match. Each parser checks the tail strictly (six alphanumerics for a random
 * part, digits for a counter, a pid from 1 to INT_MAX), so other hidden names yield nothing.
 */
#include "foundation/leftover_name.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

namespace utils {
namespace {

// Constant-initialised: they are read while the library loads, whatever
// the order of the load-time initialisers.
constexpr std::string_view STAGED_MARK = ".tmp-";
constexpr std::string_view BACKUP_MARK = ".old-";
constexpr std::string_view RECORD_PREFIX = ".morvek-subscription.commit-";
// What mkostemp puts in place of XXXXXX.
constexpr std::size_t RANDOM_PART = 6;

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isRandomPart(const std::string& text)
{
    return text.size() == RANDOM_PART &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

// allDigits keeps stoull from throwing, and the ten-digit cap keeps it from overflowing; zero and
// values above INT_MAX are refused. For example "1234" gives 1234, while "0" and "2147483648" give
// nothing.
std::optional<pid_t> pidOf(const std::string& digits)
{
    if (!allDigits(digits) || digits.size() > 10)
        return std::nullopt;
    const unsigned long long value = std::stoull(digits);
    if (value == 0 || value > static_cast<unsigned long long>(INT_MAX))
        return std::nullopt;
    return static_cast<pid_t>(value);
}

// The text before and after the last mark, for a hidden name with a
// non-empty file part: ".<file><mark><rest>".
bool split(const std::string& name, std::string_view mark, std::string& file, std::string& rest)
{
    if (name.size() < 2 || name[0] != '.')
        return false;
    // The last mark is taken, so a file name holding the mark keeps it: ".a.tmp-x.tmp-1-abcdef"
    // gives file "a.tmp-x". A mark at index 0 or 1 would leave no file part.
    const auto at = name.rfind(mark);
    if (at == std::string::npos || at < 2)
        return false;
    file = name.substr(1, at - 1);
    rest = name.substr(at + mark.size());
    return true;
}

// "<pid>-XXXXXX", or the older "XXXXXX".
std::optional<LeftoverName> parseStaged(const std::string& name)
{
    std::string file, rest;
    if (!split(name, STAGED_MARK, file, rest))
        return std::nullopt;
    LeftoverName result{LeftoverName::Kind::Staged, std::nullopt, file};
    // Six alphanumerics are read as the owner-less form first, so a rest such as "123456" is taken
    // as a random part, not as a pid.
    if (isRandomPart(rest))
        return result;
    const auto dash = rest.find('-');
    // For ".list.tmp-4321-aB3xYz" the rest "4321-aB3xYz" gives owner 4321 and file "list".
    if (dash == std::string::npos || !isRandomPart(rest.substr(dash + 1)))
        return std::nullopt;
    result.owner = pidOf(rest.substr(0, dash));
    return result.owner ? std::optional<LeftoverName>(result) : std::nullopt;
}

// "<pid>", "<pid>.<n>", or the older "<pid>-<n>".
std::optional<LeftoverName> parseBackup(const std::string& name)
{
    std::string file, rest;
    if (!split(name, BACKUP_MARK, file, rest))
        return std::nullopt;
    // With no separator the whole rest is the pid: "4321" and "4321.2" both give owner 4321, while
    // "4321." is refused because an empty counter is not all digits.
    const auto separator = rest.find_first_of(".-");
    if (separator != std::string::npos && !allDigits(rest.substr(separator + 1)))
        return std::nullopt;
    const auto owner = pidOf(rest.substr(0, separator));
    if (!owner)
        return std::nullopt;
    return LeftoverName{LeftoverName::Kind::Backup, owner, file};
}

std::optional<LeftoverName> parseRecord(const std::string& name)
{
    if (name.compare(0, RECORD_PREFIX.size(), RECORD_PREFIX) != 0)
        return std::nullopt;
    const std::string rest = name.substr(RECORD_PREFIX.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || !allDigits(rest.substr(dash + 1)))
        return std::nullopt;
    const auto owner = pidOf(rest.substr(0, dash));
    if (!owner)
        return std::nullopt;
    return LeftoverName{LeftoverName::Kind::Record, owner, {}};
}

} // namespace

std::string LeftoverName::stagedTemplate(const std::string& name)
{
    // The template ends in exactly six X, as mkostemp requires.
    return "." + name + std::string(STAGED_MARK) + std::to_string(::getpid()) + "-XXXXXX";
}

std::string LeftoverName::backup(const std::string& name)
{
    return "." + name + std::string(BACKUP_MARK) + std::to_string(::getpid());
}

std::string LeftoverName::record(unsigned n)
{
    return std::string(RECORD_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(n);
}

std::optional<LeftoverName> LeftoverName::parse(const std::string& entryName)
{
    if (auto found = parseRecord(entryName))
        return found;
    if (auto found = parseStaged(entryName))
        return found;
    return parseBackup(entryName);
}

} // namespace utils
