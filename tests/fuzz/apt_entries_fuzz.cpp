// Apt source entries from outside text: one-line sources, deb822 stanzas
// and elements of the server's JSON list. Whatever the repository manager
// agrees to write must read back as the very same entry.
#include "fuzz_support.h"

#include "apt/apt_sources_parser.h"
#include "apt/repos_manager.h"
#include "foundation/parse.h"

#include <cpprest/json.h>

#include <string>
#include <vector>

using MorvekSubscription::AptSourcesParser;
using MorvekSubscription::ReposManager;
using MorvekSubscription::Repository;

namespace {

// Entries worth trying to write per input; writing is the slow part.
constexpr std::size_t MAX_WRITTEN = 4;

std::vector<Repository> readEntries(char mode, const std::string& text, const std::string& input)
{
    const auto lines = parse::split(text, '\n');
    switch (mode % 3) {
    case 0:
        return AptSourcesParser::parseOneLineStyleSource(lines);
    case 1: {
        auto entries = AptSourcesParser::parseDeb822StyleSource(lines);
        ms::fuzz::check(entries.size() <= lines.size() * AptSourcesParser::MAX_STANZA_COPIES,
                        "stanza expansion is bounded", input);
        return entries;
    }
    default:
        try {
            const auto reply = web::json::value::parse(text);
            if (reply.is_object())
                return AptSourcesParser::parseJson(reply.as_object());
        } catch (const web::json::json_exception&) {
            // A reply of the wrong shape is refused whole, as documented.
        }
        return {};
    }
}

std::string writtenForm(const Repository& entry, bool oneLine)
{
    return oneLine ? entry.toOneLineStyleSource() : entry.toDeb822StyleSource();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::string input = ms::fuzz::text(data, size);
    const char mode = input[0];
    const bool oneLine = (input[1] & 1) == 0;
    const auto entries = readEntries(mode, input.substr(2), input);

    ms::fuzz::clearScratchDir();
    const std::string file = ms::fuzz::scratchDir() + (oneLine ? "/entries.list" : "/entries.sources");
    std::size_t tried = 0;
    for (const auto& entry : entries) {
        if (!entry.valid() || tried++ == MAX_WRITTEN)
            break;
        ReposManager manager;
        manager.setPrivateSource(file);
        manager.setUserSources({});
        manager.parse();
        const auto answer = manager.addRepo(entry);
        if (!answer.ok)
            continue;
        // Re-read from the file the manager wrote.
        ReposManager reread;
        reread.setPrivateSource(file);
        reread.setUserSources({});
        reread.parse();
        bool found = false;
        for (const auto& back : reread.repos()) {
            if (back == entry) {
                found = true;
                ms::fuzz::check(writtenForm(back, oneLine) == writtenForm(entry, oneLine),
                                "a written entry reads back unchanged", input);
            }
        }
        ms::fuzz::check(found, "an added entry is in the file", input);
    }
    return 0;
}
