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

    // A stanza of more combinations than this is refused with a warning:
    // a few hundred bytes of outside text must not make millions of copies.
    static constexpr std::size_t MAX_STANZA_COPIES = 1024;
    static constexpr std::size_t ALL_COPIES = static_cast<std::size_t>(-1);

    static std::vector<Repository> parseOneLineStyleSource(const std::vector<std::string>& lines);
    // keep bounds the copies built per stanza (a caller that needs only
    // the first one never pays for the others).
    static std::vector<Repository> parseDeb822StyleSource(const std::vector<std::string>& lines,
                                                          std::size_t keep = ALL_COPIES);

    // The stanzas of a deb822 text, each expanded by normalizeEntry.
    static std::vector<Stanza> parseToEntries(const std::vector<std::string>& lines,
                                              std::size_t keep = ALL_COPIES);
    // One copy per type x URI x suite, types outermost, at most keep of
    // them; none when all are asked for and they exceed MAX_STANZA_COPIES.
    static std::vector<Stanza> normalizeEntry(const Stanza& stanza, std::size_t keep = ALL_COPIES);

    // Raises web::json::json_exception when the reply lacks a "repositories"
    // array of objects; refused entries are returned too.
    static std::vector<Repository> parseJson(const web::json::object& reply);
};

} // namespace MorvekSubscription
