#pragma once

#include "foundation/i18n.h"
#include "morvek-subscription/repository.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace web::json {
class object;
}

namespace MorvekSubscription {

// Reads apt source files (".list" one-line style, ".sources" deb822 style)
// and the server's repository list into entries. Paths and files that
// cannot be used are reported as problems and the rest is still read.
class AptSourcesParser {
public:
    using Stanza = std::map<std::string, std::string>;

    static std::tuple<std::vector<Repository>, std::vector<I18n>>
    parse(const std::set<std::string>& paths);

    // The files to read (resolved paths) and the problems met on the way.
    static std::tuple<std::set<std::string>, std::vector<I18n>>
    validatePaths(const std::set<std::string>& paths);

    static std::vector<Repository> parseOneLineStyleSource(const std::vector<std::string>& lines);
    static std::vector<Repository> parseDeb822StyleSource(const std::vector<std::string>& lines);

    // The stanzas of a deb822 text, each expanded by normalizeEntry.
    static std::vector<Stanza> parseToEntries(const std::vector<std::string>& lines);
    // One copy per type x URI x suite, types outermost.
    static std::vector<Stanza> normalizeEntry(const Stanza& stanza);

    // Raises web::json::json_exception when the reply lacks a "repositories"
    // array of objects; refused entries are returned too.
    static std::vector<Repository> parseJson(const web::json::object& reply);
};

} // namespace MorvekSubscription
