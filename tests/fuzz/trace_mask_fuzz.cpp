// The trace's private-key masking with outside text (a registration or
// entitlement reply is traced whole). Pieces of the input are joined by
// private-key blocks with a known body; wherever such a block really opens
// (five dashes before its "BEGIN"), its body must not survive the masking.
#include "fuzz_support.h"

#include "client/http_trace.h"

#include <string>
#include <vector>

namespace {

const char* const LABELS[] = {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY"};
const std::string CANARY = "S2V5Qm9keUNhbmFyeQ";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string input = ms::fuzz::text(data, size);
    if (input.find(CANARY) != std::string::npos)
        return 0;
    // Each NUL byte of the input becomes a key block, minus its opening
    // dashes: the text before it supplies them, or the block is no key.
    std::string text;
    std::vector<std::string> hidden;
    std::size_t block = 0;
    for (const char c : input) {
        if (c != '\0') {
            text += c;
            continue;
        }
        const std::string label = LABELS[block % std::size(LABELS)];
        const std::string body = CANARY + "_" + std::to_string(block++) + "_";
        if (text.size() >= 5 && text.compare(text.size() - 5, 5, "-----") == 0)
            hidden.push_back(body);
        text += "BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----";
    }
    const std::string masked = debug::maskPrivateKeys(text);
    for (const auto& body : hidden)
        ms::fuzz::check(masked.find(body) == std::string::npos, "no key body survives the masking", input);
    // Text without any key block comes through unchanged.
    if (text.find("PRIVATE KEY") == std::string::npos)
        ms::fuzz::check(masked == text, "text without keys is left alone", input);
    return 0;
}
