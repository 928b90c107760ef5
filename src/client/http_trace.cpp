#include "client/http_trace.h"

#include "client/reply_body.h"
#include "foundation/standard_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

namespace debug {

namespace {

const char* const ESC = "\x1b";
const std::string RESET = std::string(ESC) + "[0m";
const std::string PRIVATE_KEY_MARKER = "<private key hidden>";

std::string wrap(const char* colour, const std::string& text)
{
    return std::string(ESC) + colour + text + RESET;
}

// A JSON "key" member whose text holds a PEM block is hidden whole,
// whatever the block's label says: the consumer record carries the
// consumer's private key there.
std::string maskKeyMembers(const std::string& text)
{
    static const std::string MEMBER = "\"key\"";
    std::string out;
    size_t pos = 0;
    for (size_t found = text.find(MEMBER); found != std::string::npos; found = text.find(MEMBER, pos)) {
        size_t cursor = found + MEMBER.size();
        const auto skipBlanks = [&] {
            while (cursor < text.size() && std::isspace(static_cast<unsigned char>(text[cursor])))
                ++cursor;
        };
        skipBlanks();
        if (cursor >= text.size() || text[cursor] != ':') {
            out.append(text, pos, cursor - pos);
            pos = cursor;
            continue;
        }
        ++cursor;
        skipBlanks();
        if (cursor >= text.size() || text[cursor] != '"') {
            out.append(text, pos, cursor - pos);
            pos = cursor;
            continue;
        }
        const size_t valueStart = cursor + 1;
        size_t valueEnd = valueStart;
        while (valueEnd < text.size() && text[valueEnd] != '"')
            valueEnd += text[valueEnd] == '\\' ? 2 : 1;
        valueEnd = std::min(valueEnd, text.size());
        out.append(text, pos, valueStart - pos);
        if (text.substr(valueStart, valueEnd - valueStart).find("-----BEGIN") != std::string::npos)
            out += PRIVATE_KEY_MARKER;
        else
            out.append(text, valueStart, valueEnd - valueStart);
        pos = valueEnd;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

bool isEnvEnabled(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value)
        return false;
    std::string lowered(value);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered == "1" || lowered == "true";
}

bool isDebugRequestEnabled() { return isEnvEnabled("MS_DEBUG_PRINT_REQUEST"); }
bool isDebugRequestHeaderEnabled() { return isEnvEnabled("MS_DEBUG_PRINT_REQUEST_HEADER"); }
bool isDebugRequestBodyEnabled() { return isEnvEnabled("MS_DEBUG_PRINT_REQUEST_BODY"); }
bool isDebugResponseEnabled() { return isEnvEnabled("MS_DEBUG_PRINT_RESPONSE"); }

std::string green(const std::string& text) { return wrap("[32m", text); }
std::string red(const std::string& text) { return wrap("[31m", text); }

std::string maskPrivateKeys(const std::string& text)
{
    static const std::string BEGIN = "-----BEGIN ";
    static const std::string END = "-----END ";
    static const std::string DASHES = "-----";
    static const std::string KIND = "PRIVATE KEY";
    std::string out;
    size_t pos = 0;  // the text before pos is in out (or hidden)
    size_t scan = 0; // where the next opening may start
    for (;;) {
        const size_t begin = text.find(BEGIN, scan);
        if (begin == std::string::npos)
            break;
        const size_t labelStart = begin + BEGIN.size();
        const size_t labelEnd = text.find(DASHES, labelStart);
        if (labelEnd == std::string::npos)
            break;
        const std::string label = text.substr(labelStart, labelEnd - labelStart);
        const bool isKey = label.size() >= KIND.size()
                           && label.compare(label.size() - KIND.size(), KIND.size(), KIND) == 0
                           && label.find('\n') == std::string::npos;
        if (!isKey) {
            // Only the opening is passed over: a stray "-----BEGIN " (in a
            // host name, say) would otherwise swallow the dashes that open
            // a real key block further on.
            scan = labelStart;
            continue;
        }
        // An opening may share dashes with the end line before it
        // ("...KEY--------BEGIN"), so it can start inside hidden text.
        if (begin > pos)
            out.append(text, pos, begin - pos);
        out += PRIVATE_KEY_MARKER;
        // A block cut short hides everything after its start.
        const std::string end = END + label + DASHES;
        const size_t endPos = text.find(end, labelEnd + DASHES.size());
        if (endPos == std::string::npos)
            return maskKeyMembers(out);
        pos = endPos + end.size();
        // The closing dashes may also be the next opening's.
        scan = endPos + END.size() + label.size();
    }
    if (pos < text.size())
        out.append(text, pos, std::string::npos);
    return maskKeyMembers(out);
}

void printRequest(const web::http::http_request& request)
{
    utils::writeStandard(std::cerr, green("Request:") + " " + red(request.method()) + " " +
                                        red(request.request_uri().to_string()) + " " +
                                        red(request.http_version().to_utf8string()) + "\n");
}

void printHeaders(const web::http::http_headers& headers)
{
    std::string block;
    if (headers.empty()) {
        block = "{ }";
    } else {
        block = "{";
        for (const auto& [name, value] : headers)
            block += "\n    \"" + name + "\": \"" + value + "\",";
        block.back() = '\n';
        block += "}";
    }
    utils::writeStandard(std::cerr, green("Headers:") + "\n" + wrap("[34m", block) + "\n");
}

void printRequestBody(const web::http::http_request& request)
{
    std::string text = "{ }";
    if (request.body().is_valid())
        text = ReplyBody::text(request);
    utils::writeStandard(std::cerr, green("Body:") + " " + wrap("[33m", text) + "\n");
}

void printResponse(const web::http::http_response& response)
{
    const auto status = response.status_code();
    if (status >= 100 && status <= 599)
        response.content_ready().wait();
    utils::writeStandard(std::cerr, green("Response:") + " " + red(maskPrivateKeys(response.to_string())) + "\n");
}

} // namespace debug
