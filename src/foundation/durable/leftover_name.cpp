/*
 * Makes and recognises the hidden names the library leaves beside its files: staged temporaries,
 * backups, commit records and set-aside records. The makers put getpid() into each name. parse
 * tries the record prefix, then the set-aside prefix, then the staged mark, then the backup mark,
 * and gives the kind, the owning process id where the name carries one, and the file part.
 */
#include "foundation/durable/leftover_name.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace utils {
namespace {

// Constant-initialised: they are read while the library loads, whatever
// the order of the load-time initialisers.
constexpr std::string_view STAGED_MARK = ".tmp-";
constexpr std::string_view BACKUP_MARK = ".old-";
constexpr std::string_view RECORD_PREFIX = ".morvek-subscription.commit-";
constexpr std::string_view SET_ASIDE_PREFIX = ".morvek-subscription.refused-";
// What mkostemp puts in place of XXXXXX.
constexpr std::size_t RANDOM_PART = 6;

// An empty text counts as no digits, so a missing number is refused.
bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isRandomPart(const std::string& text)
{
    return text.size() == RANDOM_PART &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

// A process id as the library writes it: no sign, no leading zero, and
// never above the kernel's largest.
std::optional<pid_t> pidOf(const std::string& digits)
{
    // At most seven digits keeps stoul far from overflow before the MAX_PID check. A leading zero
    // is refused, so each id has one spelling.
    if (!allDigits(digits) || digits.size() > 7 || digits[0] == '0')
        return std::nullopt;
    const unsigned long value = std::stoul(digits);
    if (value > LeftoverName::MAX_PID)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

// The text before and after the last mark, for a hidden name with a
// non-empty file part: ".<file><mark><rest>".
bool split(const std::string& name, std::string_view mark, std::string& file, std::string& rest)
{
    if (name.size() < 2 || name[0] != '.')
        return false;
    // The last mark is the one taken, so ".a.tmp-b.tmp-12-aB3xYz" splits into file "a.tmp-b" and
    // rest "12-aB3xYz". at below 2 would leave the file part empty.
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
    // The older form carries no process id, so owner stays empty.
    if (isRandomPart(rest))
        return result;
    // With rest "4711-aB3xYz" the dash is at 4: the random part checks out and the owner is 4711.
    const auto dash = rest.find('-');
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
    // With ".conf.old-4711.2" the rest is "4711.2": "2" is all digits and the owner is 4711.
    // Without a separator, substr up to npos takes the whole rest. A trailing "4711." is refused
    // because its empty tail is not digits.
    const auto separator = rest.find_first_of(".-");
    if (separator != std::string::npos && !allDigits(rest.substr(separator + 1)))
        return std::nullopt;
    const auto owner = pidOf(rest.substr(0, separator));
    if (!owner)
        return std::nullopt;
    return LeftoverName{LeftoverName::Kind::Backup, owner, file};
}

// "<pid>-<n>" after the prefix; a set-aside name may add ".<m>".
std::optional<LeftoverName> parseRecord(const std::string& name, std::string_view prefix, LeftoverName::Kind kind)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string rest = name.substr(prefix.size());
    // The set-aside suffix is stripped before the pid and number are read: "4711-3.2" becomes
    // "4711-3".
    if (kind == LeftoverName::Kind::SetAside) {
        const auto dot = rest.find('.');
        if (dot != std::string::npos) {
            if (!allDigits(rest.substr(dot + 1)))
                return std::nullopt;
            rest.erase(dot);
        }
    }
    const auto dash = rest.find('-');
    if (dash == std::string::npos || !allDigits(rest.substr(dash + 1)))
        return std::nullopt;
    const auto owner = pidOf(rest.substr(0, dash));
    if (!owner)
        return std::nullopt;
    // Records name no file, so the file part stays empty.
    return LeftoverName{kind, owner, {}};
}

} // namespace

std::string LeftoverName::stagedTemplate(const std::string& name)
{
    // The trailing XXXXXX is what mkostemp fills with its random part.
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

std::string LeftoverName::setAside(const std::string& recordName, unsigned suffix)
{
    // The record prefix is dropped and "<pid>-<n>" kept. Record "4711-3" with suffix 2 ends in
    // "refused-4711-3.2", which parseRecord reads back. min keeps substr in range for a shorter
    // name.
    std::string name =
        std::string(SET_ASIDE_PREFIX) + recordName.substr(std::min(recordName.size(), RECORD_PREFIX.size()));
    if (suffix != 0)
        name += "." + std::to_string(suffix);
    return name;
}

std::optional<LeftoverName> LeftoverName::parse(const std::string& entryName)
{
    // The two fixed prefixes are tried before the mark-based forms.
    if (auto found = parseRecord(entryName, RECORD_PREFIX, Kind::Record))
        return found;
    if (auto found = parseRecord(entryName, SET_ASIDE_PREFIX, Kind::SetAside))
        return found;
    if (auto found = parseStaged(entryName))
        return found;
    return parseBackup(entryName);
}

} // namespace utils
