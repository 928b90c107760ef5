#pragma once

#include "support/certificate_fields.h"
#include "support/openssl_ptr.h"

#include <optional>
#include <string>

// Signs the test PKI's certificates in the test process, the way the openssl
// "ca" command would from a request and an extension section: the extensions
// go through OpenSSL's own configuration parser (X509V3_EXT_nconf), so their
// criticality, order and encodings are those the section's lines give.
namespace ms::test {

class CertificateIssuer {
public:
    // An issuer whose certificate and key are PEM files.
    static std::optional<CertificateIssuer> load(const std::string& certFile, const std::string& keyFile,
                                                 std::string& error);
    // A root: every certificate it issues is signed by its own subject key.
    static CertificateIssuer selfSigning();

    // The certificate of subjectKey as PEM text; empty on failure, with the
    // reason in error.
    std::string issue(const CertificateFields& fields, EVP_PKEY* subjectKey, std::string& error) const;

private:
    CertificateIssuer(X509Ptr cert, KeyPtr key) : m_cert(std::move(cert)), m_key(std::move(key)) {}

    X509Ptr m_cert; // both empty: self-signing
    KeyPtr m_key;
};

// OpenSSL's queued errors as text (the queue is emptied).
std::string openSslErrors();

} // namespace ms::test
