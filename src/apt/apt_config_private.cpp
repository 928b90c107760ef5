#include "apt/apt_config_private.h"

#include "foundation/dir_entries.h"
#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/regex.h"
#include "foundation/durable/staged_file_set.h"

#include <apt-pkg/error.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace MorvekSubscription {
namespace {

constexpr mode_t DROP_IN_MODE = 0644;
constexpr unsigned long MAX_PORT = 65535;
constexpr size_t MAX_HOST_NAME = 253;

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Where an https URI's host begins, as apt reads the URI: its method is
// the text before the first ":" (a method wrapped in another, "tor+https",
// is fetched with the last one), and "//" follows it. A text without a
// method is a bare host, a ":" with digits after it a port, and the
// drop-in reads both as https. Nothing for any other method: apt hands the
// drop-in's settings to its https method alone. Nothing either for apt's
// mirror method ("mirror+https"): it fetches only the mirror list from the
// URI's host, and every file from the mirrors the list names, hosts that
// an entry for the list's host never reaches.
std::optional<std::string> httpsRemainder(const std::string& uri)
{
    static const boost::regex method("[A-Za-z][A-Za-z0-9+.-]*");
    const auto colon = uri.find(':');
    if (colon == std::string::npos || !utils::regex::fullMatch(uri.substr(0, colon), method)
        || (colon + 1 < uri.size() && std::isdigit(static_cast<unsigned char>(uri[colon + 1]))))
        return uri;
    const std::string scheme = lowered(uri.substr(0, colon));
    const auto plus = scheme.rfind('+');
    if ((plus == std::string::npos ? scheme : scheme.substr(plus + 1)) != "https")
        return std::nullopt;
    if (("+" + scheme + "+").find("+mirror+") != std::string::npos)
        return std::nullopt;
    // Without "//" there is no host to name.
    if (uri.compare(colon + 1, 2, "//") != 0)
        return std::string();
    return uri.substr(colon + 3);
}

} // namespace

bool AptConfigPrivate::usesHttps(const std::string& uri) const
{
    return httpsRemainder(uri).has_value();
}

std::optional<std::string> AptConfigPrivate::getAddressFromUri(const std::string& uri) const
{
    const auto rest = httpsRemainder(uri);
    if (!rest)
        return std::nullopt;
    const std::string authority = rest->substr(0, rest->find_first_of("/?#"));

    // Group 1: a host name or IPv4 address, group 2: an IPv6 address inside
    // brackets, group 3: the port. No user part, no zone id, nothing else.
    static const boost::regex pattern(
        "(?:([A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?"
        "(?:\\.[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*)"
        "|\\[([0-9A-Fa-f:.]+)\\])"
        "(?::([0-9]{1,5}))?");
    boost::smatch match;
    if (!utils::regex::fullMatch(authority, match, pattern))
        return std::nullopt;
    if (match[3].matched && std::stoul(match[3].str()) > MAX_PORT)
        return std::nullopt;
    if (match[1].matched) {
        if (match[1].length() > static_cast<long>(MAX_HOST_NAME))
            return std::nullopt;
        return match[1].str();
    }
    // apt looks an IPv6 host up without its brackets.
    const std::string address = match[2].str();
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
        return std::nullopt;
    return address;
}

std::string AptConfigPrivate::getBaseAttribute(const std::string& host) const
{
    return "Acquire::https::" + host + "::";
}

bool AptConfigPrivate::isSafePath(const std::string& path) const
{
    if (path.empty() || path.front() != '/')
        return false;
    return std::none_of(path.begin(), path.end(), [](unsigned char c) {
        return c == '"' || c < 0x20 || c == 0x7f;
    });
}

bool AptConfigPrivate::readDropIn(Configuration& conf, std::string* reason) const
{
    std::error_code error;
    const bool present = utils::entryExists(path, error);
    if (error) {
        if (reason)
            *reason = error.message();
        return false;
    }
    if (!present)
        return true;
    // A FIFO or a device would block or never end the reading.
    if (!fs::is_regular_file(fs::status(path, error))) {
        if (reason)
            *reason = error ? error.message() : "not a regular file";
        return false;
    }
    if (ReadConfigFile(conf, path))
        return true;
    if (reason) {
        std::string message;
        while (!_error->empty(GlobalError::DEBUG)) {
            _error->PopMessage(message);
            if (!reason->empty())
                *reason += "; ";
            *reason += message;
        }
    }
    return false;
}

std::string AptConfigPrivate::render(const Configuration::Item* first) const
{
    std::ostringstream out;
    out << HEADER << "\n\n";
    saveConfigTree(first, "", out);
    return out.str();
}

bool AptConfigPrivate::saveToFile(const Configuration::Item* first, const std::string& target,
                                  utils::StagedFileSet* files) const
{
    std::string reason;
    bool saved = false;
    if (files != nullptr) {
        saved = files->add(target, render(first), DROP_IN_MODE, &reason);
    } else {
        // Under the change lock, as every write into apt's directories.
        const utils::ChangeLock lock;
        if (!lock)
            reason = lock.failure().str();
        saved = lock && utils::writeFileAtomic(target, render(first), DROP_IN_MODE);
    }
    if (!saved) {
        if (reason.empty())
            Logger::print(Logger::Error, I18n("Cannot open apt config file {}", target));
        else
            Logger::print(Logger::Error, I18n("Cannot open apt config file {}", target), reason);
        return false;
    }
    return true;
}

void AptConfigPrivate::saveConfigTree(const Configuration::Item* first, const std::string& prefix,
                                      std::ostream& out) const
{
    bool wroteLine = false;
    for (const Configuration::Item* item = first; item != nullptr; item = item->Next) {
        const std::string fullName = prefix + item->Tag;
        if (!item->Value.empty()) {
            out << fullName << " \"" << item->Value << "\";\n";
            wroteLine = true;
        }
        if (item->Child != nullptr)
            saveConfigTree(item->Child, fullName + "::", out);
    }
    if (wroteLine)
        out << "\n";
}

} // namespace MorvekSubscription
