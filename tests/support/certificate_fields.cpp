/*
 * Checks a test certificate's options and converts them into CertificateFields and extension
 * lines. Times are matched against a digit pattern or defaulted relative to now. Serials become
 * even-length uppercase hex. Product values are DER-encoded as strings under a fixed arc and
 * written as "DER:" hex lines, and uniqueExtensions refuses a finished list that repeats an
 * identifier.
 */
#include "support/certificate_fields.h"

#include "support/pattern.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

namespace ms::test {
namespace {

const char* const PRODUCT_ARC = "1.3.6.1.4.1.60431.1.2";
const char HEX_DIGITS[] = "0123456789ABCDEF";

std::string timeFromNow(long days)
{
    // Adds days * 86400 seconds to now and formats the result as UTC GeneralizedTime; days -1
    // gives this moment yesterday.
    const std::time_t when = std::time(nullptr) + days * 86400;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

bool timeOrDefault(const std::string& value, long defaultDays, std::string& out, std::string& error)
{
    if (value.empty()) {
        out = timeFromNow(defaultDays);
        return true;
    }
    // Only the shape is checked here (12 or 14 digits then Z), not whether the digits form a real
    // date.
    static const Pattern form("(\\d{12}|\\d{14})Z");
    if (!form.matchesWhole(value)) {
        error = "time must be YYYYMMDDHHMMSSZ: " + value;
        return false;
    }
    out = value;
    return true;
}

std::string hexOf(const std::string& bytes)
{
    std::string hex;
    for (const unsigned char byte : bytes) {
        // Each byte gives two digits, high nibble first: 0x3A gives "3A".
        hex += HEX_DIGITS[byte >> 4];
        hex += HEX_DIGITS[byte & 15];
    }
    return hex;
}

std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    const auto first = std::find_if(text.begin(), text.end(), notBlank);
    // base() of the reverse iterator points just past the last non-blank character; for all-blank
    // text first is end and last is begin, so an empty string is returned.
    const auto last = std::find_if(text.rbegin(), text.rend(), notBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string derLength(size_t length)
{
    // DER length: below 128 it takes one octet, otherwise 0x80 plus the count of the big-endian
    // octets that follow, so 300 encodes as 82 01 2C.
    if (length < 0x80)
        return std::string(1, static_cast<char>(length));
    std::string octets;
    for (size_t n = length; n > 0; n >>= 8)
        octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
    return static_cast<char>(0x80 | octets.size()) + octets;
}

bool derString(const std::string& text, const std::string& stringType, std::string& der, std::string& error)
{
    const std::string type = stringType.empty() ? "utf8" : stringType;
    // Tags are UTF8String 0x0C, PrintableString 0x13 and IA5String 0x16, and 0 marks an unknown
    // type. "ab" as utf8 becomes 0C 02 61 62.
    const char tag = type == "utf8" ? 0x0C : type == "printable" ? 0x13 : type == "ia5" ? 0x16 : 0;
    if (!tag) {
        error = "string type must be one of ia5, printable, utf8: " + stringType;
        return false;
    }
    der = tag + derLength(text.size()) + text;
    return true;
}

} // namespace

bool setValidity(CertificateFields& fields, const Validity& validity, std::string& error)
{
    // The start defaults to one day back and the end to 3650 days ahead. The && stops at the first
    // bad value and leaves its message in error.
    return timeOrDefault(validity.start, -1, fields.notBefore, error)
        && timeOrDefault(validity.end, 3650, fields.notAfter, error);
}

bool setSerial(CertificateFields& fields, std::string serial, std::string& error)
{
    if (serial.empty()) {
        unsigned char random[16];
        RAND_bytes(random, sizeof random);
        serial = hexOf(std::string(reinterpret_cast<const char*>(random), sizeof random));
    }
    serial = trimmed(serial);
    // Trimming comes first, so " 0x1f " ends as "1f".
    if (serial.size() > 1 && serial[0] == '0' && (serial[1] == 'x' || serial[1] == 'X'))
        serial.erase(0, 2);
    static const Pattern form("[0-9A-Fa-f]{1,40}");
    if (!form.matchesWhole(serial)) {
        error = "serial must be 1 to 40 hexadecimal digits: " + serial;
        return false;
    }
    // An odd count gets a leading zero so the hex fills whole octets: "abc" becomes "0ABC".
    if (serial.size() % 2)
        serial.insert(0, "0");
    fields.serialHex = upper(serial);
    return true;
}

Extensions caExtensions(const std::string& pathLength)
{
    // pathLength is appended as given to the basicConstraints value, so an empty string adds no
    // path length.
    return {{"basicConstraints", "critical,CA:TRUE" + pathLength},
            {"keyUsage", "critical,keyCertSign,cRLSign,digitalSignature"},
            {"subjectKeyIdentifier", "hash"}};
}

Extensions leafExtensions(const char* extendedKeyUsage)
{
    Extensions extensions{{"basicConstraints", "critical,CA:FALSE"},
                          {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                          {"subjectKeyIdentifier", "hash"},
                          {"authorityKeyIdentifier", "keyid"}};
    if (extendedKeyUsage)
        extensions.emplace_back("extendedKeyUsage", extendedKeyUsage);
    return extensions;
}

bool addProductExtensions(Extensions& out, const ProductValues& values, const std::string& stringType,
                          std::string& error)
{
    for (const auto& [member, value] : values) {
        std::string der;
        // A member with no text gets no extension at all.
        if (!value)
            continue;
        if (!derString(*value, stringType, der, error))
            return false;
        // Member 3 with text "ab" in utf8 gives the line ("1.3.6.1.4.1.60431.1.2.3",
        // "DER:0C026162").
        out.emplace_back(std::string(PRODUCT_ARC) + "." + std::to_string(member), "DER:" + hexOf(der));
    }
    return true;
}

bool addRawExtensions(Extensions& out, const std::vector<std::string>& raw, std::string& error)
{
    static const Pattern oidForm("\\d+(\\.\\d+)+");
    static const Pattern hexForm("([0-9A-Fa-f]{2})+");
    for (const auto& item : raw) {
        const size_t equals = item.find('=');
        const std::string oid = item.substr(0, equals);
        // Without '=', oid is the whole item and hex is empty, and the hex pattern refuses that
        // because it needs at least one byte pair.
        const std::string hex = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        if (!oidForm.matchesWhole(oid) || !hexForm.matchesWhole(hex)) {
            error = "raw extension must be OID=DERHEX: " + item;
            return false;
        }
        out.emplace_back(oid, "DER:" + upper(hex));
    }
    return true;
}

bool uniqueExtensions(const Extensions& extensions, std::string& error)
{
    std::set<std::string> seen;
    for (const auto& extension : extensions) {
        // insert reports false for a name already seen; names are compared exactly, so
        // "basicConstraints" and its numeric OID count as different.
        if (!seen.insert(extension.first).second) {
            error = "extension " + extension.first + " given twice; a certificate made here holds each identifier once";
            return false;
        }
    }
    return true;
}

} // namespace ms::test
