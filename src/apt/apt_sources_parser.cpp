/*
 * Collects apt repository entries from source files and from a server reply. validatePaths
 * resolves each given path, lists a directory one level deep for .list and .sources files, and
 * records a problem for anything else. parse then reads each file whole and hands .list lines to
 * the one-line reader and every other file to the deb822 reader, gathering entries and problems
 * side by side. Deb822 reading splits the lines into stanzas and expands each stanza into one copy
 * per type, URI and suite, keeping only the copies that make a valid Repository.
 */
#include "apt/apt_sources_parser.h"

#include "foundation/dir_entries.h"
#include "foundation/logger.h"
#include "foundation/parse.h"

#include <cpprest/json.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace MorvekSubscription {

namespace {

// A field line is a name of word characters or dashes, then a colon, then an optional value. A
// line that starts with a space does not match this pattern.
const char* const STANZA_LINE_PATTERN = R"(^([\w-]+):(.+)?$)";

bool isSourceExtension(const fs::path& path)
{
    // Only the last suffix counts: "main.list.bak" has the extension ".bak" and is skipped.
    const auto extension = path.extension();
    return extension == ".list" || extension == ".sources";
}

// Adds the ".list" and ".sources" entries of a directory, one level deep.
void listDirectory(const fs::path& dir, std::set<std::string>& files, std::vector<I18n>& problems)
{
    std::error_code ec;
    // Entries are taken whatever their type, so a subdirectory named like "x.list" is added here
    // too and later fails in readLines.
    for (const auto& entry : utils::listDirectory(dir, ec)) {
        if (isSourceExtension(entry.path().filename()))
            files.insert((dir / entry.path().filename()).string());
    }
    // A listing error is recorded as a problem for the directory.
    if (ec)
        problems.push_back(I18n("Apt sources: could not list directory {}: {}", dir.string(),
                              ec.message()));
}

// Only a regular file (after links) is opened: a directory, a dangling link,
// a FIFO or a device named like a sources file is reported as unreadable
// instead of yielding nothing, blocking or reading forever.
bool readLines(const fs::path& file, std::vector<std::string>& lines)
{
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(file, ec)))
        return false;
    std::ifstream stream(file);
    if (!stream.is_open())
        return false;
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    // Reaching end of file sets failbit, which is normal; only badbit, a real read error, makes
    // the file count as unreadable.
    return !stream.bad();
}

// Compared by division, as the product itself can overflow.
bool exceedsCopies(std::size_t types, std::size_t uris, std::size_t suites)
{
    const std::size_t limit = AptSourcesParser::MAX_STANZA_COPIES;
    // An empty list yields zero copies, which never exceeds the limit.
    if (types == 0 || uris == 0 || suites == 0)
        return false;
    // With a limit L, types 10 and uris 20, any suite count above L / 200 is refused. Because uris
    // ≤ L / types is checked first, types * uris is at most L and cannot wrap.
    return types > limit || uris > limit / types || suites > limit / (types * uris);
}

void closeStanza(AptSourcesParser::Stanza& current, std::vector<AptSourcesParser::Stanza>& stanzas)
{
    if (current.empty())
        return;
    // emplace leaves an existing Types field alone, so only a stanza without one gets "deb".
    current.emplace("Types", "deb");
    stanzas.push_back(std::move(current));
    // A moved-from map is in an unspecified state; clear makes it empty for the next stanza.
    current.clear();
}

} // namespace

std::tuple<std::set<std::string>, std::vector<I18n>>
AptSourcesParser::validatePaths(const std::set<std::string>& paths)
{
    std::set<std::string> files;
    std::vector<I18n> problems;
    for (const auto& given : paths) {
        std::error_code ec;
        // weakly_canonical accepts a path whose tail does not exist, so a missing file is caught
        // by the status check below rather than here.
        const fs::path resolved = fs::weakly_canonical(given, ec);
        if (ec) {
            problems.push_back(I18n("Apt sources: could not resolve {}: {}", given, ec.message()));
            continue;
        }
        const auto status = fs::status(resolved, ec);
        // This is checked before ec, so a missing path is reported as not existing rather than as
        // a failed check.
        if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
            problems.push_back(I18n("Apt sources: {} does not exist", resolved.string()));
            continue;
        }
        if (ec) {
            problems.push_back(I18n("Apt sources: could not check {}: {}", resolved.string(),
                                  ec.message()));
            continue;
        }
        // A directory is only listed: "/etc/apt/sources.list.d" is a valid
        // thing to hand in although it carries neither extension.
        if (fs::is_directory(status))
            listDirectory(resolved, files, problems);
        else if (isSourceExtension(resolved))
            files.insert(resolved.string());
        else
            problems.push_back(I18n("Apt sources: {} has invalid extension. Must be .list or .sources",
                                  resolved.string()));
    }
    return {files, problems};
}

std::tuple<std::vector<Repository>, std::vector<I18n>>
AptSourcesParser::parse(const std::set<std::string>& paths)
{
    // Problems from checking the paths come first in the list, followed by any from reading the
    // files.
    auto [files, problems] = validatePaths(paths);
    std::vector<Repository> entries;
    for (const auto& file : files) {
        std::vector<std::string> lines;
        if (!readLines(file, lines)) {
            problems.push_back(I18n("Could not read file {}", file));
            continue;
        }
        // Any file that is not .list, including a .sources file found in a directory, is read as
        // deb822.
        const auto found = fs::path(file).extension() == ".list" ? parseOneLineStyleSource(lines)
                                                                  : parseDeb822StyleSource(lines);
        entries.insert(entries.end(), found.begin(), found.end());
    }
    return {entries, problems};
}

std::vector<Repository> AptSourcesParser::parseOneLineStyleSource(const std::vector<std::string>& lines)
{
    std::vector<Repository> entries;
    for (const auto& line : lines) {
        Repository entry(line);
        // Lines that do not make a valid Repository are dropped silently, with no problem
        // recorded.
        if (entry.valid())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Repository> AptSourcesParser::parseDeb822StyleSource(const std::vector<std::string>& lines,
                                                                 std::size_t keep)
{
    std::vector<Repository> entries;
    for (const auto& stanza : parseToEntries(lines, keep)) {
        Repository entry(stanza);
        if (entry.valid())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<AptSourcesParser::Stanza> AptSourcesParser::parseToEntries(const std::vector<std::string>& lines,
                                                                       std::size_t keep)
{
    Stanza current;
    std::vector<Stanza> stanzas;
    for (const auto& line : lines) {
        // An empty line ends the current stanza.
        if (line.empty())
            closeStanza(current, stanzas);
        if (const auto field = parse::splitOption(line, STANZA_LINE_PATTERN))
            current[field->first] = field->second;
    }
    // Closes the last stanza when the file does not end with an empty line.
    closeStanza(current, stanzas);

    std::vector<Stanza> expanded;
    for (const auto& stanza : stanzas) {
        // keep is passed on, so a caller that wants only the first few copies of each stanza does
        // not build the rest.
        auto copies = normalizeEntry(stanza, keep);
        expanded.insert(expanded.end(), std::make_move_iterator(copies.begin()),
                        std::make_move_iterator(copies.end()));
    }
    return expanded;
}

std::vector<AptSourcesParser::Stanza> AptSourcesParser::normalizeEntry(const Stanza& stanza, std::size_t keep)
{
    std::vector<Stanza> copies;
    const auto types = stanza.find("Types");
    const auto uris = stanza.find("URIs");
    const auto suites = stanza.find("Suites");
    // A stanza missing any of these three yields nothing. After closeStanza, Types is always
    // present, so URIs and Suites decide.
    if (types == stanza.end() || uris == stanza.end() || suites == stanza.end())
        return copies;

    // Two types, two URIs and three suites give 2×2×3 = 12 copies, ordered by type, then URI, then
    // suite.
    const auto typeList = parse::split(types->second, " ");
    const auto uriList = parse::split(uris->second, " ");
    const auto suiteList = parse::split(suites->second, " ");
    // A caller that keeps only a few copies builds only those, so only a
    // full expansion can run away.
    if (keep > MAX_STANZA_COPIES && exceedsCopies(typeList.size(), uriList.size(), suiteList.size())) {
        Logger::print(Logger::Warning,
                      I18n("Apt sources: stanza of {} types, {} URIs and {} suites is refused, more than {} entries",
                           typeList.size(), uriList.size(), suiteList.size(), MAX_STANZA_COPIES));
        return copies;
    }
    for (const auto& type : typeList) {
        for (const auto& uri : uriList) {
            for (const auto& suite : suiteList) {
                // Stops once keep copies exist: keep 1 gives only the first type, URI and suite,
                // and keep 0 gives none.
                if (copies.size() >= keep)
                    return copies;
                Stanza copy = stanza;
                // Each copy keeps every other field of the stanza and holds exactly one value in
                // each of these three.
                copy["Types"] = type;
                copy["URIs"] = uri;
                copy["Suites"] = suite;
                copies.push_back(std::move(copy));
            }
        }
    }
    return copies;
}

std::vector<Repository> AptSourcesParser::parseJson(const web::json::object& reply)
{
    std::vector<Repository> entries;
    // at and as_array throw when "repositories" is missing or is not an array; nothing here
    // catches that.
    for (const auto& element : reply.at("repositories").as_array())
        entries.emplace_back(element.as_object());
    return entries;
}

} // namespace MorvekSubscription
