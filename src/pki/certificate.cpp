/*
 * Wraps an OpenSSL X509 in a copyable value whose copies share the parsed certificate through a
 * shared_ptr with a null-safe deleter. Construction reads the file once through CertificateFile;
 * on failure it logs and leaves the object unloaded, after which queries answer empty, zero or
 * expired. Extension values become text by first trying a DER string, then falling back to the
 * octets from the first ASCII letter or digit on. OpenSSL's error queue is cleared after lookups
 * that may fail, so stale entries do not reach later error reports.
 */
#include "pki/certificate.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "pki/openssl_ptr.h"
#include "pki/pki_utils.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pki {
namespace {

// Skips leading tag and length octets, or any other prefix that is not a letter or digit, and
// returns the rest: 0x04 0x03 'a' 'b' 'c' gives "abc". Only ASCII counts, so isalnum never sees a
// byte above 0x7F, and a value with no letter or digit gives empty.
std::string walkOctets(const unsigned char* data, int length)
{
    for (int i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        if (c < 0x80 && std::isalnum(c))
            return std::string(reinterpret_cast<const char*>(data + i),
                               static_cast<size_t>(length - i));
    }
    return {};
}

std::optional<std::string> decodeDerString(const unsigned char* data, int length)
{
    const unsigned char* cursor = data;
    // d2i_ASN1_TYPE advances cursor past what it consumed, which the trailing-octet check below
    // relies on.
    const Asn1TypePtr decoded(d2i_ASN1_TYPE(nullptr, &cursor, length));
    if (!decoded) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<std::string> text;
    const int type = ASN1_TYPE_get(decoded.get());
    const bool isText = type == V_ASN1_UTF8STRING || type == V_ASN1_IA5STRING ||
                        type == V_ASN1_PRINTABLESTRING;
    // Trailing octets after the string mean the value is something else.
    if (isText && cursor == data + length) {
        const ASN1_STRING* s = decoded->value.asn1_string;
        const unsigned char* bytes = ASN1_STRING_get0_data(s);
        const int size = ASN1_STRING_length(s);
        // A text type with no content gives an empty string rather than nullopt, so
        // parseExtensionValue does not fall back to the raw octets.
        text = (bytes && size > 0)
                   ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size))
                   : std::string();
    }
    return text;
}

std::string oidText(const ASN1_OBJECT* object)
{
    char buffer[256] = {};
    // With no_name set to 1 the result is always the dotted numeric form. The zeroed buffer leaves
    // an empty string when conversion fails, and an OID longer than the buffer comes back cut
    // short.
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    ERR_clear_error();
    return buffer;
}

EvpPkeyPtr decodeFully(X509_PUBKEY* publicKey)
{
    // Re-encodes the SubjectPublicKeyInfo and decodes it with d2i_PUBKEY in the default library
    // context, where key decoders exist. encoding owns and frees the DER buffer, and a null key or
    // failed encoding gives a null result.
    unsigned char* der = nullptr;
    const int length = publicKey ? i2d_X509_PUBKEY(publicKey, &der) : -1;
    const OpenSslBytesPtr encoding(der);
    const unsigned char* cursor = der;
    return EvpPkeyPtr(length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr);
}

// Calls visit(oid, text) for each extension whose value decodes to a text,
// in certificate order, until visit answers false.
template <typename Visit>
void forEachCustomField(X509* x509, Visit visit)
{
    const int count = X509_get_ext_count(x509);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        const ASN1_OBJECT* object = extension ? X509_EXTENSION_get_object(extension) : nullptr;
        const ASN1_OCTET_STRING* value = extension ? X509_EXTENSION_get_data(extension) : nullptr;
        // An extension without an OID text, or whose value yields no text, is skipped and never
        // reaches visit.
        if (!object || !value)
            continue;
        std::string oid = oidText(object);
        if (oid.empty())
            continue;
        std::string text = Certificate::parseExtensionValue(value);
        if (!text.empty() && !visit(std::move(oid), std::move(text)))
            return;
    }
}

} // namespace

void Certificate::deleter(X509* x509)
{
    // Null-safe, so the shared_ptr may hold a null certificate.
    if (x509)
        X509_free(x509);
}

Certificate::Certificate(const std::string& path)
    : Certificate(path, Parsing::Full)
{
}

Certificate::Certificate(const std::string& path, Parsing parsing)
    : m_path(path)
    , m_parsing(parsing)
{
    // On failure load leaves m_x509 null, so the object exists but is not loaded.
    load();
}

Certificate::~Certificate() = default;

void Certificate::load()
{
    CertificateFile file = CertificateFile::read(m_path, m_parsing);
    if (file.outcome() != CertificateFile::Outcome::Loaded) {
        CertificateFile::logFailure(file.outcome(), m_path);
        return;
    }
    // file owns the parsed certificate until take(). release() hands it to the shared_ptr, which
    // frees it through deleter once the last copy is gone.
    m_x509 = std::shared_ptr<X509>(file.take().release(), &Certificate::deleter);
}

Certificate::Type Certificate::getType() const
{
    return Type::Generic;
}

std::string Certificate::getSerialNumber() const
{
    return m_x509 ? decimalSerial(X509_get0_serialNumber(m_x509.get())) : std::string();
}

Certificate Certificate::fromX509(X509* x509)
{
    // The default constructor leaves the path empty and the parsing Full, and a null x509 gives a
    // certificate that is not loaded.
    Certificate certificate;
    if (x509)
        certificate.m_x509 = std::shared_ptr<X509>(x509, &Certificate::deleter);
    return certificate;
}

std::vector<Certificate> Certificate::fromChain(const std::string& path)
{
    std::vector<Certificate> chain;
    std::error_code ec;
    // A missing or non-regular file, or one that cannot be opened, gives an empty chain.
    if (!fs::is_regular_file(path, ec))
        return chain;
    const BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        ERR_clear_error();
        return chain;
    }
    // readPem returns null at end of input or at the first block that fails, which ends the loop.
    // Every member gets the same path, so operator== treats them all as equal.
    while (X509Ptr x509 = CertificateFile::readPem(bio.get(), Parsing::Full)) {
        Certificate certificate = fromX509(x509.release());
        certificate.m_path = path;
        chain.push_back(std::move(certificate));
    }
    return chain;
}

bool Certificate::isLoaded() const
{
    return static_cast<bool>(m_x509);
}

bool Certificate::isExpired() const
{
    if (!m_x509)
        return true;
    // X509_cmp_current_time is positive for a time after now, negative for one before, and 0 on
    // error. So a notAfter that cannot be compared counts as ended, while a notBefore that cannot
    // be compared does not block validity.
    const bool notYetValid = X509_cmp_current_time(X509_get0_notBefore(m_x509.get())) > 0;
    const bool ended = X509_cmp_current_time(X509_get0_notAfter(m_x509.get())) <= 0;
    ERR_clear_error();
    return notYetValid || ended;
}

bool Certificate::isValid() const
{
    return isLoaded() && !isExpired();
}

std::pair<time_t, time_t> Certificate::getLifeTime() const
{
    // {0, 0} marks an unloaded certificate.
    if (!m_x509)
        return {0, 0};
    return {ASN1TimeToCTime(X509_get0_notBefore(m_x509.get())),
            ASN1TimeToCTime(X509_get0_notAfter(m_x509.get()))};
}

std::string Certificate::getSubject() const
{
    return m_x509 ? X509NameToString(X509_get_subject_name(m_x509.get())) : std::string();
}

std::string Certificate::getIssuer() const
{
    return m_x509 ? X509NameToString(X509_get_issuer_name(m_x509.get())) : std::string();
}

std::string Certificate::getNotBefore() const
{
    return m_x509 ? ASN1TimeToString(X509_get0_notBefore(m_x509.get())) : std::string();
}

std::string Certificate::getNotAfter() const
{
    return m_x509 ? ASN1TimeToString(X509_get0_notAfter(m_x509.get())) : std::string();
}

std::string Certificate::getSignatureAlgorithm() const
{
    if (!m_x509)
        return {};
    const int nid = X509_get_signature_nid(m_x509.get());
    // NID 0 (undefined) and unnamed NIDs give "UNKNOWN", which differs from the empty answer of an
    // unloaded certificate.
    const char* name = nid != 0 ? OBJ_nid2ln(nid) : nullptr;
    ERR_clear_error();
    return name ? name : "UNKNOWN";
}

std::string Certificate::getPublicKeyAlgorithm() const
{
    if (!m_x509)
        return {};
    // A certificate parsed for its fields holds its key undecoded; decoding
    // it here gives the answer a full parse would.
    EvpPkeyPtr decoded;
    const EVP_PKEY* key = nullptr;
    if (m_parsing == Parsing::FieldsOnly) {
        decoded = decodeFully(X509_get_X509_PUBKEY(m_x509.get()));
        // decoded owns the key and stays alive until key is no longer used below.
        key = decoded.get();
    } else {
        // Full parsing has decoded the key already, and get0 borrows it without taking a
        // reference.
        key = X509_get0_pubkey(m_x509.get());
    }
    const char* name = key ? OBJ_nid2ln(EVP_PKEY_get_id(key)) : nullptr;
    ERR_clear_error();
    return name ? name : "UNKNOWN";
}

std::optional<long> Certificate::getCertificateVersion() const
{
    if (!m_x509)
        return std::nullopt;
    // X509_get_version is zero-based: 0 means v1 and 2 means v3.
    return X509_get_version(m_x509.get());
}

const std::string& Certificate::path() const
{
    return m_path;
}

std::shared_ptr<X509> Certificate::getX509() const
{
    return m_x509;
}

std::string Certificate::getCustomField(std::string_view oid) const
{
    std::string found;
    if (m_x509) {
        // With a repeated OID the first matching extension wins, because answering false stops the
        // walk.
        forEachCustomField(m_x509.get(), [&](std::string fieldOid, std::string text) {
            if (fieldOid != oid)
                return true;
            found = std::move(text);
            return false;
        });
    }
    return found;
}

std::map<std::string, std::string> Certificate::getCustomFields() const
{
    std::map<std::string, std::string> fields;
    if (m_x509) {
        forEachCustomField(m_x509.get(), [&](std::string oid, std::string text) {
            // With a repeated OID the last extension wins, since later entries overwrite the map.
            fields[std::move(oid)] = std::move(text);
            return true;
        });
    }
    return fields;
}

bool Certificate::operator==(const Certificate& other) const
{
    return m_path == other.m_path;
}

bool Certificate::isExists() const
{
    // A certificate made by fromX509 has no path, so it never counts as an existing file.
    if (m_path.empty())
        return false;
    std::error_code ec;
    // status follows links, so a dangling link counts as missing, and an error other than
    // not-found gives none, which also counts as missing.
    const auto type = fs::status(m_path, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

bool Certificate::remove()
{
    // The parsed certificate is dropped first, so after any call, even a failed one, the object is
    // no longer loaded.
    m_x509.reset();
    if (!isExists())
        return false;
    std::error_code ec;
    // fs::remove answers false when nothing was removed, and that case is logged as a failure too.
    if (!fs::remove(m_path, ec) || ec) {
        Logger::print(Logger::Error, I18n("Failed to remove file"), m_path, ec.message());
        return false;
    }
    return true;
}

std::string Certificate::parseExtensionValue(const ASN1_STRING* value)
{
    if (!value)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    if (!data || length <= 0)
        return {};
    // A string that decodes to empty text is final; only values that are not text strings fall
    // back to walkOctets.
    if (auto text = decodeDerString(data, length))
        return *text;
    return walkOctets(data, length);
}

std::string Certificate::getSubjectField(const std::string& key) const
{
    // The whole subject is parsed again on each call, and a missing key gives an empty string.
    const auto fields = parseString(getSubject());
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

} // namespace pki
