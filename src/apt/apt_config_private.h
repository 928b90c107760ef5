#pragma once

#include <apt-pkg/configuration.h>

#include <optional>
#include <ostream>
#include <string>

namespace utils {
class StagedFileSet;
}

namespace MorvekSubscription {

// The drop-in's path and the rules for what may be written into it. The
// host and the file names come from the subscription server, and the
// drop-in is read by apt running as root, so nothing reaches the file that
// could end a quoted value, start a new setting or name another key.
class AptConfigPrivate {
public:
    static constexpr const char* DEFAULT_PATH = "/etc/apt/apt.conf.d/99-morvek-subscription.conf";
    static constexpr const char* HEADER = "// This file is configured automatically by morvek-subscription";

    // The host part of a repository URI in the form apt uses to find its
    // per-host settings: without a port, and an IPv6 address without its
    // brackets. Nothing unless usesHttps holds for the URI and its host is
    // a plain host name, an IPv4 address or a bracketed IPv6 address.
    std::optional<std::string> getAddressFromUri(const std::string& uri) const;

    // Whether apt fetches the URI's files from its host over https, where
    // the drop-in's client certificate for that host is presented: its
    // method is https (alone or as the last of wrapped methods,
    // "tor+https"), or it names none. Not so for apt's mirror method
    // ("mirror+https"), which fetches the files from the hosts its mirror
    // list names. getAddressFromUri reads the host by the same rule.
    bool usesHttps(const std::string& uri) const;

    std::string getBaseAttribute(const std::string& host) const;

    // An absolute path that can be written inside a quoted apt value as is.
    bool isSafePath(const std::string& path) const;

    // Reads the drop-in into conf. A missing file is an empty drop-in; a file
    // that exists but does not parse answers false, so that it is never
    // rewritten from a partial reading.
    bool readDropIn(Configuration& conf, std::string* reason = nullptr) const;

    // The whole drop-in text for the tree starting at first.
    std::string render(const Configuration::Item* first) const;

    // Replaces the drop-in with the rendered tree in one rename, so apt never
    // sees it half-written and a failure leaves the old file in place. With
    // files the new drop-in is only staged there.
    bool saveToFile(const Configuration::Item* first, const std::string& path,
                    utils::StagedFileSet* files = nullptr) const;

    void saveConfigTree(const Configuration::Item* first, const std::string& prefix,
                        std::ostream& out) const;

    std::string path = DEFAULT_PATH;
};

} // namespace MorvekSubscription
