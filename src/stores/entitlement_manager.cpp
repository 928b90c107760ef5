/*
 * Stores entitlement certificates and keys as S.pem and S-key.pem in the configured directory,
 * where S is a serial that isValidSerial must accept before it becomes a file name. Single files
 * go through writeFile, while savePair stages both files and commits them together. listFiles is
 * the only directory reader: the file sets, the serials, the certificates, the cache's name list
 * and clear all build on it, and it empties its result when listing fails. Serials are compared as
 * OpenSSL big numbers, so decimal and hexadecimal forms of one value match.
 */
#include "stores/entitlement_manager.h"

#include "foundation/config.h"
#include "foundation/dir_entries.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_file_set.h"
#include "pki/openssl_ptr.h"
#include "pki/pki_utils.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// This is the length of a serial as certificates report it in hexadecimal; shorter all-digit texts
// are read as decimal.
constexpr std::size_t HEX_SERIAL_LENGTH = 40;
// Far beyond any serial a certificate can carry, and still short enough
// for OpenSSL's text conversions.
constexpr std::size_t MAX_SERIAL_TEXT = 1024;

// Each char is passed as unsigned char, so bytes above 127 never reach the test as negative
// values; an empty text passes.
bool allOf(const std::string& text, int (*test)(int))
{
    for (const unsigned char c : text) {
        if (!test(c))
            return false;
    }
    return true;
}

using pki::BignumPtr;

BignumPtr serialValue(const std::string& text)
{
    BignumPtr none;
    if (text.empty() || text.size() > MAX_SERIAL_TEXT || !allOf(text, isxdigit))
        return none;
    // For example, "255" parses as decimal 255, "ff" as hexadecimal 255, and a 40-digit
    // all-numeric text as hexadecimal.
    const bool decimal = text.size() < HEX_SERIAL_LENGTH && allOf(text, isdigit);
    BIGNUM* value = nullptr;
    const int parsed = decimal ? BN_dec2bn(&value, text.c_str()) : BN_hex2bn(&value, text.c_str());
    BignumPtr result(value);
    // BN_dec2bn and BN_hex2bn return the number of characters they consumed; anything short of the
    // whole text is rejected, and result frees the BIGNUM.
    if (parsed != static_cast<int>(text.size()))
        return none;
    return result;
}

// Deletes one file; a file that is not there is a failure too, so that the
// caller never reports a removal that did not happen.
bool removeFile(const std::string& path, std::error_code& ec)
{
    if (path.empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    if (fs::remove(path, ec))
        return true;
    // fs::remove returns false without an error when nothing was there; that case becomes
    // no_such_file_or_directory so callers can tell it apart.
    if (!ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
}

// Removes a certificate and then its key. With keyMayBeAbsent, a key that
// is not there counts as removed.
bool removePair(const std::string& certPath, const std::string& keyPath, bool keyMayBeAbsent, std::string* error)
{
    std::error_code ec;
    // The key is tried only once the certificate is gone; ec then holds the key's error, which
    // keyMayBeAbsent excuses only when the key is missing.
    if (removeFile(certPath, ec) &&
        (removeFile(keyPath, ec) || (keyMayBeAbsent && ec == std::errc::no_such_file_or_directory)))
        return true;
    if (error)
        *error = ec.message();
    return false;
}

bool isKeyName(const std::string& name)
{
    // Any name containing "-key.pem" counts as a key, whatever follows it.
    return name.find("-key.pem") != std::string::npos;
}

std::string serialOfName(const std::string& name)
{
    // This is everything before the first ".pem": "123.pem" gives "123", and a name without ".pem"
    // comes back whole.
    return name.substr(0, name.find(".pem"));
}

} // namespace

EntitlementManager::EntitlementManager()
    : m_directory(Singleton<Config>::instance()->entitlementCertDir())
{
}

bool EntitlementManager::isValidSerial(const std::string& serial)
{
    if (serial.empty())
        return false;
    // An all-decimal serial may be up to MAX_SERIAL_TEXT long, while one with a hex letter is
    // capped at 40; "12345" and "abc" pass, "../x" fails both checks.
    if (allOf(serial, isdigit))
        return serial.size() <= MAX_SERIAL_TEXT;
    return serial.size() <= HEX_SERIAL_LENGTH && allOf(serial, isxdigit);
}

bool EntitlementManager::sameSerial(const std::string& a, const std::string& b)
{
    const BignumPtr left = serialValue(a);
    const BignumPtr right = serialValue(b);
    // A text that fails to parse on either side gives false, so two invalid serials never compare
    // equal.
    return left && right && BN_cmp(left.get(), right.get()) == 0;
}

std::string EntitlementManager::keyPathOf(const std::string& certPath)
{
    const fs::path path(certPath);
    return (path.parent_path() / (serialOfName(path.filename().string()) + "-key.pem")).string();
}

bool EntitlementManager::saveCertificate(const std::string& pem, const std::string& serial)
{
    return writeFile(pem, serial, ".pem", std::nullopt);
}

bool EntitlementManager::saveKey(const std::string& pem, const std::string& serial)
{
    // Whatever form the server gave the key in, it stays private.
    return writeFile(pem, serial, "-key.pem", mode_t{0600});
}

bool EntitlementManager::savePair(const std::string& certPem, const std::string& keyPem, const std::string& serial)
{
    if (!isValidSerial(serial)) {
        Logger::print(Logger::Error, I18n("Invalid entitlement serial"), serial);
        return false;
    }
    const fs::path dir(Singleton<Config>::instance()->entitlementCertDir());
    const fs::path certPath = dir / (serial + ".pem");
    const fs::path keyPath = dir / (serial + "-key.pem");
    // The key goes into place first: whoever finds the certificate finds
    // its key beside it.
    utils::StagedFileSet files;
    std::string error;
    // The certificate file gets 0600 when its PEM also holds a private key and 0644 otherwise; if
    // any add or the commit fails, error holds the reason.
    const bool written = files.add(keyPath, keyPem, 0600, &error) &&
                         files.add(certPath, certPem, pki::holdsPrivateKey(certPem) ? 0600 : 0644, &error) &&
                         files.commit(&error);
    if (!written) {
        Logger::print(Logger::Error, I18n("Failed to write the entitlement certificate and key"), error);
        return false;
    }
    Logger::print(Logger::Info, I18n("Certificate successfully written to"), certPath.string());
    Logger::print(Logger::Info, I18n("Certificate successfully written to"), keyPath.string());
    return true;
}

bool EntitlementManager::writeFile(const std::string& pem, const std::string& serial,
                                   const std::string& suffix, std::optional<mode_t> mode) const
{
    // The serial comes from the server's reply and becomes a file name:
    // anything but a number could lead out of the directory.
    if (!isValidSerial(serial)) {
        Logger::print(Logger::Error, I18n("Invalid entitlement serial"), serial);
        return false;
    }
    const fs::path dir(Singleton<Config>::instance()->entitlementCertDir());
    const std::string path = (dir / (serial + suffix)).string();
    return mode ? pki::writeCert(pem, path, *mode) : pki::writeCert(pem, path);
}

bool EntitlementManager::remove(const std::string& serial, std::string* error)
{
    if (!isValidSerial(serial)) {
        if (error)
            *error = std::make_error_code(std::errc::invalid_argument).message();
        return false;
    }
    // Unlike the certificate overload, a missing key counts as a failure here.
    return removePair(m_directory + "/" + serial + ".pem", m_directory + "/" + serial + "-key.pem", false, error);
}

bool EntitlementManager::remove(const pki::EntitlementCert& cert, std::string* error)
{
    const std::string& path = cert.path();
    // An entitlement certificate may come without its key (import takes
    // one alone).
    return removePair(path, path.empty() ? path : keyPathOf(path), true, error);
}

std::set<std::string> EntitlementManager::getEntitlementFiles() const
{
    std::vector<std::string> names;
    // A failed listing leaves names empty, so the set comes back empty with no separate error.
    listFiles(&names, true);
    return std::set<std::string>(names.begin(), names.end());
}

bool EntitlementManager::listFiles(std::vector<std::string>* out, bool withKeys, bool* sawLink) const
{
    std::vector<std::string>& names = *out;
    names.clear();
    if (sawLink)
        *sawLink = false;
    std::error_code ec;
    // A missing directory is only a warning and counts as a successful empty listing, while an
    // error during the check falls through to the failure path.
    if (!utils::entryExists(m_directory, ec) && !ec) {
        Logger::print(Logger::Warning, I18n("Could not find entitlement certificates directory"),
                      m_directory);
        return true;
    }

    const auto entries = ec ? std::vector<fs::directory_entry>() : utils::listDirectory(m_directory, ec);
    for (const auto& entry : entries) {
        std::error_code entryError;
        if (sawLink && entry.is_symlink(entryError))
            *sawLink = true;
        // Only regular files (links followed) ending in .pem are kept; a subdirectory or notes.txt
        // is skipped.
        if (!entry.is_regular_file(entryError) || entry.path().extension() != ".pem")
            continue;
        std::string name = entry.path().filename().string();
        if (withKeys || !isKeyName(name))
            names.push_back(std::move(name));
    }
    // Name order is what relist in EntitlementCache relies on to merge the old and new lists.
    std::sort(names.begin(), names.end());
    if (ec) {
        // Half a listing would let clear() report success with files left.
        Logger::print(Logger::Error, I18n("Could not read entitlement certificates directory"),
                      m_directory, ec.message());
        names.clear();
        return false;
    }
    return true;
}

std::set<std::string> EntitlementManager::getInstalledSerials() const
{
    std::set<std::string> serials;
    for (const auto& name : getEntitlementFiles()) {
        if (!isKeyName(name))
            serials.insert(serialOfName(name));
    }
    return serials;
}

std::list<pki::EntitlementCert> EntitlementManager::getInstalledCerts() const
{
    std::list<pki::EntitlementCert> certs;
    for (const auto& name : getEntitlementFiles()) {
        if (!isKeyName(name))
            certs.emplace_back((fs::path(m_directory) / name).string());
    }
    return certs;
}

std::vector<std::string> EntitlementManager::listCertificateNames(bool* stable) const
{
    std::vector<std::string> names;
    bool sawLink = false;
    const bool listed = listFiles(&names, false, &sawLink);
    *stable = listed && !sawLink;
    return names;
}

std::optional<pki::EntitlementCert> EntitlementManager::findCertificate(const std::string& serial) const
{
    for (const auto& cert : getInstalledCerts()) {
        // Certificates that failed to load are skipped, and the first match in name order wins.
        if (cert.isLoaded() && sameSerial(cert.getSerialNumber(), serial))
            return cert;
    }
    return std::nullopt;
}

bool EntitlementManager::clear()
{
    // A directory that cannot be listed may still hold every file.
    std::vector<std::string> names;
    // Keys are included in the listing, so both halves of every pair are removed.
    bool result = listFiles(&names, true);
    for (const auto& name : names) {
        const std::string path = (fs::path(m_directory) / name).string();
        std::error_code ec;
        // A file that vanishes between listing and removal returns false with no error and is
        // neither logged nor counted as a failure.
        if (fs::remove(path, ec)) {
            Logger::print(Logger::Info, I18n("File {} has been removed", path));
        } else if (ec) {
            Logger::print(Logger::Error, I18n("Could not remove file"), path, ec.message());
            result = false;
        }
    }
    return result;
}
