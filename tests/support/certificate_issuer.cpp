/*
 * Builds and signs X.509 version 3 certificates from CertificateFields, either under a loaded
 * issuer certificate and key or self-signed with the subject's key. issue runs a fixed order:
 * version, serial, subject, validity, issuer name and public key, extensions, then the signature.
 * After signing, the DER can have its key algorithm identifier swapped, and it is then wrapped as
 * PEM. Each helper fails through fail, which puts its message plus OpenSSL's queued error text
 * into error.
 */
#include "support/certificate_issuer.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace ms::test {
namespace {

// rsaEncryption and 1.3.6.1.4.1.60431.9 encode to the same length, so one can
// replace the other without touching any length octet.
const std::string RSA_ALGORITHM = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
const std::string UNKNOWN_ALGORITHM = "\x06\x09\x2B\x06\x01\x04\x01\x83\xD8\x0F\x09";

int appendError(const char* text, size_t length, void* out)
{
    static_cast<std::string*>(out)->append(text, length);
    return 1;
}

bool fail(std::string& error, const std::string& what)
{
    error = what;
    const std::string details = openSslErrors();
    if (!details.empty())
        error += ": " + details;
    return false;
}

bool setSerial(X509* cert, const std::string& hex, std::string& error)
{
    BIGNUM* raw = nullptr;
    // BN_hex2bn returns how many hex digits it consumed, so a count other than the text's length
    // means a stray character stopped the parse.
    if (BN_hex2bn(&raw, hex.c_str()) != static_cast<int>(hex.size()))
        return fail(error, "bad serial " + hex);
    BignumPtr serial(raw);
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)))
        return fail(error, "cannot set the serial");
    return true;
}

bool setSubject(X509* cert, const CertificateFields& fields, std::string& error)
{
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : fields.subject) {
        // An empty value leaves that field out of the name.
        if (value.empty())
            continue;
        // MBSTRING_UTF8 applies the field's string table (bounds, and the
        // UTF8String type under OpenSSL's default mask) as the openssl
        // command's "-utf8 -subj" does.
        if (value.size() > INT_MAX
            || !X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0))
            return fail(error, "cannot put " + field + "=" + value + " in a subject");
    }
    return true;
}

bool setTimes(X509* cert, const CertificateFields& fields, std::string& error)
{
    if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), fields.notBefore.c_str()))
        return fail(error, "bad start time " + fields.notBefore);
    if (!ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), fields.notAfter.c_str()))
        return fail(error, "bad end time " + fields.notAfter);
    return true;
}

// selfKey: the subject's own key when the certificate signs itself (the
// issuer key the self-signed form of authorityKeyIdentifier needs).
bool addExtensions(X509* cert, X509* issuerCert, EVP_PKEY* selfKey, const CertificateFields& fields,
                   std::string& error)
{
    X509V3_CTX context;
    // When self-signing, issuerCert is the new certificate itself, so issuer-based extension
    // values are taken from it.
    X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
    if (selfKey && !X509V3_set_issuer_pkey(&context, selfKey))
        return fail(error, "cannot take the issuer key");
    for (const auto& [name, value] : fields.extensions) {
        ExtensionPtr extension(X509V3_EXT_nconf(nullptr, &context, name.c_str(), value.c_str()));
        // Appending at -1 keeps the certificate's extensions in the order of fields.extensions.
        if (!extension || !X509_add_ext(cert, extension.get(), -1))
            return fail(error, "bad extension " + name + " = " + value);
    }
    return true;
}

std::string derOf(X509* cert)
{
    unsigned char* der = nullptr;
    // i2d_X509 allocates the buffer itself when der starts null, which is why it is freed with
    // OPENSSL_free after copying.
    const int length = i2d_X509(cert, &der);
    if (length <= 0)
        return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

bool replaceKeyAlgorithm(std::string& der, std::string& error)
{
    const size_t at = der.find(RSA_ALGORITHM);
    // The identifier must occur exactly once; none or a second match is refused so that the
    // replacement cannot hit the wrong bytes.
    if (at == std::string::npos || der.find(RSA_ALGORITHM, at + 1) != std::string::npos)
        return fail(error, "cannot find the key algorithm in the certificate");
    der.replace(at, RSA_ALGORITHM.size(), UNKNOWN_ALGORITHM);
    return true;
}

std::string pemOf(const std::string& der)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio
        || !PEM_write_bio(bio.get(), PEM_STRING_X509, "", reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<long>(der.size())))
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

} // namespace

std::string openSslErrors()
{
    std::string text;
    ERR_print_errors_cb(appendError, &text);
    // Trailing newlines are dropped so the text can end an error message.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::optional<CertificateIssuer> CertificateIssuer::load(const std::string& certFile, const std::string& keyFile,
                                                         std::string& error)
{
    X509Ptr cert;
    // Each file gets its own BIO, scoped to its if statement; a file that cannot be opened leaves
    // its pointer empty.
    if (BioPtr bio{BIO_new_file(certFile.c_str(), "r")})
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    KeyPtr key;
    if (BioPtr bio{BIO_new_file(keyFile.c_str(), "r")})
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) {
        // The message names the certificate file when that failed, otherwise the key file.
        fail(error, "cannot load the issuer " + (cert ? keyFile : certFile));
        return std::nullopt;
    }
    return CertificateIssuer(std::move(cert), std::move(key));
}

CertificateIssuer CertificateIssuer::selfSigning()
{
    return CertificateIssuer(nullptr, nullptr);
}

std::string CertificateIssuer::issue(const CertificateFields& fields, EVP_PKEY* subjectKey, std::string& error) const
{
    // Emptying OpenSSL's error queue first means fail reports only errors raised during this
    // issue.
    ERR_clear_error();
    X509Ptr cert(X509_new());
    // A self-signing issuer has both members empty, so it takes the new certificate as its own
    // issuer and signs with subjectKey.
    X509* issuerCert = m_cert ? m_cert.get() : cert.get();
    EVP_PKEY* signingKey = m_key ? m_key.get() : subjectKey;
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
        fail(error, "cannot make a certificate");
        return {};
    }
    if (!setSerial(cert.get(), fields.serialHex, error) || !setSubject(cert.get(), fields, error)
        || !setTimes(cert.get(), fields, error))
        return {};
    if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert))
        || !X509_set_pubkey(cert.get(), subjectKey)) {
        fail(error, "cannot set the issuer or the key");
        return {};
    }
    // The subject key is handed over as the issuer key only when self-signing.
    if (!addExtensions(cert.get(), issuerCert, m_key ? nullptr : subjectKey, fields, error))
        return {};
    if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0) {
        fail(error, "cannot sign");
        return {};
    }
    std::string der = derOf(cert.get());
    if (der.empty() || (fields.unknownKeyAlgorithm && !replaceKeyAlgorithm(der, error))) {
        // The generic message applies only when no step has already put a reason in error, as an
        // empty encoding does not.
        if (error.empty())
            fail(error, "cannot encode the certificate");
        return {};
    }
    return pemOf(der);
}

} // namespace ms::test
