/*
 * Conversion helpers between OpenSSL objects and text. Names, times and serial numbers are printed
 * into memory BIOs or bignums and copied out as std::string, and most of these helpers clear the
 * OpenSSL error queue before returning. The file also parses printed names into attribute maps and
 * expands literal line-feed escapes. writeCert takes the change lock, creates missing parent
 * directories, stages the content with the chosen mode and commits it over the target. Any
 * failure, including a std::exception, is logged and returned as false.
 */
#include "pki/pki_utils.h"

#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"
#include "foundation/durable/made_directories.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "pki/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace pki {
namespace {

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // A memory BIO's data is not NUL-terminated, so the length from BIO_get_mem_data bounds the
    // copy; an empty or failed BIO gives an empty string.
    return (data && size > 0) ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string stripSpaces(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out.push_back(c);
    return out;
}

template <typename Print>
std::string serialText(const ASN1_INTEGER* serial, Print print)
{
    std::string text;
    // ASN1_INTEGER_to_BN with a null target allocates a new BIGNUM, which is owned here. The
    // printed text is OpenSSL memory and is released through OPENSSL_free when printed goes out of
    // scope.
    const BignumPtr number(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    if (number) {
        const OpenSslTextPtr printed(print(number.get()));
        if (printed)
            text = printed.get();
    }
    // The queue is cleared on success too, so a failed conversion or print leaves no error behind
    // for later callers.
    ERR_clear_error();
    return text;
}

bool needsParent(const fs::path& parent)
{
    std::error_code ec;
    const auto type = fs::status(parent, ec).type();
    // fs::status reports not_found for a missing path and none for other errors; either means the
    // parent must be created. A parent that exists in any form is not created again.
    return type == fs::file_type::not_found || type == fs::file_type::none;
}

} // namespace

std::string X509NameToString(X509_NAME* name)
{
    if (!name)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    std::string text;
    // A negative return means printing failed, and the text then stays empty; indent 0 keeps the
    // name on one line.
    if (bio && X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) >= 0)
        text = bioText(bio.get());
    ERR_clear_error();
    return text;
}

std::string ASN1TimeToString(const ASN1_TIME* time)
{
    if (!time)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    std::string text;
    if (bio && ASN1_TIME_print(bio.get(), time) == 1)
        text = bioText(bio.get());
    ERR_clear_error();
    return text;
}

time_t ASN1TimeToCTime(const ASN1_TIME* time)
{
    if (!time)
        return 0;
    struct tm fields {};
    // The fields that ASN1_TIME_to_tm fills are in UTC. A time that cannot be read gives 0, the
    // same as a null time.
    if (ASN1_TIME_to_tm(time, &fields) != 1) {
        ERR_clear_error();
        return 0;
    }
    // timegm, unlike mktime, ignores the host's time zone.
    return timegm(&fields);
}

std::int64_t ASN1TimeToSeconds(const ASN1_TIME* time)
{
    if (!time)
        return 0;
    // The distance from the epoch as OpenSSL counts it, in days and
    // seconds: timegm would overflow a 32-bit time_t after 2038-01-19.
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
    int days = 0;
    int seconds = 0;
    if (!epoch || ASN1_TIME_diff(&days, &seconds, epoch.get(), time) != 1) {
        ERR_clear_error();
        return 0;
    }
    // Days are widened before multiplying so the product cannot overflow int. For example, 19000
    // days and 3600 seconds give 1641603600.
    return std::int64_t{days} * 86400 + seconds;
}

std::string decimalSerial(const ASN1_INTEGER* serial)
{
    return serialText(serial, BN_bn2dec);
}

std::string entitlementSerial(const ASN1_INTEGER* serial)
{
    const std::string hex = serialText(serial, BN_bn2hex);
    // A shorter hex string is padded on the left with '0', so "1A2B" becomes 36 zeros followed by
    // 1A2B. An unreadable serial stays empty instead of becoming forty zeros.
    return hex.empty() ? hex : fmt::format("{:0>40}", hex);
}

std::unordered_map<std::string, std::string> parseString(const std::string& text)
{
    std::unordered_map<std::string, std::string> attributes;
    size_t start = 0;
    // Using <= lets the piece after the last comma be visited, and also lets an empty text be
    // visited once. Pieces without '=' are skipped, only the first '=' splits, and a repeated key
    // keeps its last value. For example, "CN=a b, O=x=y" gives CN→ab and O→x=y.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = text.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (eq != std::string::npos)
            attributes[stripSpaces(piece.substr(0, eq))] = stripSpaces(piece.substr(eq + 1));
        start = end + 1;
    }
    return attributes;
}

std::string format(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a backslash followed directly by 'n' is replaced, and i then skips past both
        // characters. A trailing lone backslash and any other escape are copied unchanged.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool holdsPrivateKey(const std::string& content)
{
    // The text is searched for the closing part of any PEM private key label, so a file holding a
    // certificate and its key together also counts.
    return content.find("PRIVATE KEY-----") != std::string::npos;
}

bool writeCert(const std::string& content, const std::string& path)
{
    // A file that holds a certificate together with its key therefore gets 0600, because one key
    // block is enough.
    return writeCert(content, path, holdsPrivateKey(content) ? 0600 : 0644);
}

bool writeCert(const std::string& content, const std::string& path, mode_t mode)
{
    try {
        // The certificate directories are the library's own: no other
        // change may run in them meanwhile, nor sweep the staged file.
        const utils::ChangeLock lock;
        // If the lock cannot be taken, the reason is logged and nothing is written.
        if (!lock) {
            Logger::print(Logger::Error, I18n("Failed to write certificate to file"), path, lock.failure());
            return false;
        }
        const fs::path target(path);
        const fs::path parent = target.parent_path();
        if (needsParent(parent)) {
            // This default reason is only reported when the parent is empty, because then no
            // directory creation is attempted.
            std::string reason = std::make_error_code(std::errc::invalid_argument).message();
            // An empty parent means a bare file name, which is refused. Otherwise the absolute,
            // normalized target is used, so relative parts and '..' are resolved before
            // directories are made with mode 0755.
            if (parent.empty() || !utils::makeParentDirectories(fs::absolute(target).lexically_normal(), 0755,
                                                                nullptr, &reason)) {
                Logger::print(Logger::Error, I18n("Failed to create directory"), parent.string(), "(", reason, ")");
                return false;
            }
        }
        // A hidden temporary beside the target, renamed over it once complete:
        // a crash never leaves a truncated key or certificate, and a key is
        // never readable by others, not even for a moment.
        const auto staged = utils::stageFile(target, content, mode);
        if (!staged) {
            Logger::print(Logger::Error, I18n("Failed to open file"), path);
            Logger::print(Logger::Warning, I18n("Failed to write certificate to file"), path);
            return false;
        }
        // The target holds the new content only after the commit succeeds; a failed commit is
        // reported as a failed write.
        if (!utils::commitFile(*staged, target)) {
            Logger::print(Logger::Warning, I18n("Failed to write certificate to file"), path);
            return false;
        }
        Logger::print(Logger::Info, I18n("Certificate successfully written to"), path);
        return true;
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Failed to write certificate to file"), path, e.what());
        return false;
    }
}

} // namespace pki
