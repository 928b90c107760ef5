// Certificates and their extensions from outside bytes: a PEM file (the
// chain the server sends, a product or entitlement certificate), a DER
// certificate, and one extension value. Nothing may crash or leak.
#include "fuzz_support.h"

#include "foundation/logger.h"
#include "pki/certificate.h"
#include "pki/consumer_cert.h"
#include "pki/entitlement_cert.h"
#include "pki/pki_utils.h"
#include "pki/product_cert.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>

namespace {

// Calls every accessor and drops the result; the only promise checked is that none crashes or
// leaks, whether or not the certificate loaded.
void query(const pki::Certificate& cert)
{
    cert.isLoaded();
    cert.isExpired();
    cert.isValid();
    cert.getLifeTime();
    cert.getSubject();
    cert.getIssuer();
    cert.getNotBefore();
    cert.getNotAfter();
    cert.getSignatureAlgorithm();
    cert.getPublicKeyAlgorithm();
    cert.getCertificateVersion();
    cert.getSerialNumber();
    cert.getCustomFields();
}

// The same file goes through the chain reader and each certificate class in turn, so any text is
// parsed under every reading the library offers.
void queryFile(const std::string& path)
{
    for (const auto& cert : pki::Certificate::fromChain(path))
        query(cert);
    const pki::ProductCert product(path);
    query(product);
    product.getId();
    product.getName();
    product.getVersion();
    product.getArch();
    product.getEdition();
    product.getExecution();
    const pki::EntitlementCert entitlement(path);
    query(entitlement);
    entitlement.getId();
    entitlement.getOwner();
    entitlement.getProductId();
    entitlement.getName();
    entitlement.getVersion();
    entitlement.getArch();
    entitlement.getGrade();
    entitlement.getEdition();
    entitlement.getExecution();
    entitlement.getProductList();
    // An arbitrary id, just so that the comparison runs against whatever was parsed.
    entitlement.validateById("1");
    query(pki::ConsumerCert(path));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Logger::m_logFilePath.clear();
    Logger::m_isSyslog = false;
    const std::string input = ms::fuzz::text(data, size);
    const std::string body = input.substr(1);
    // The first byte picks the mode and the rest is the body: 'A' is 65, and 65 % 4 is 1, the DER
    // case. Where char is signed, a byte above 0x7f gives a negative remainder, and any remainder
    // other than 0 falls to default.
    switch (input[0] % 4) {
    case 0: {
        ms::fuzz::clearScratchDir();
        const std::string path = ms::fuzz::scratchDir() + "/cert.pem";
        std::ofstream(path, std::ios::binary) << body;
        queryFile(path);
        break;
    }
    case 1: {
        // d2i_X509 advances the pointer it is given, so a copy is passed and body stays whole.
        const auto* der = reinterpret_cast<const unsigned char*>(body.data());
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(body.size())))
            query(pki::Certificate::fromX509(x509));
        break;
    }
    case 2: {
        // An extension's value octets as the server may have put them.
        const auto* der = reinterpret_cast<const unsigned char*>(body.data());
        // First as DER that encodes an octet string, then below as the raw body taken to be the
        // octets themselves.
        if (ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &der, static_cast<long>(body.size()))) {
            pki::Certificate::parseExtensionValue(octets);
            ASN1_OCTET_STRING_free(octets);
        }
        ASN1_OCTET_STRING* raw = ASN1_OCTET_STRING_new();
        if (raw && ASN1_OCTET_STRING_set(raw, reinterpret_cast<const unsigned char*>(body.data()),
                                         static_cast<int>(body.size())) == 1)
            pki::Certificate::parseExtensionValue(raw);
        // ASN1_OCTET_STRING_free accepts null, so this also covers a failed ASN1_OCTET_STRING_new.
        ASN1_OCTET_STRING_free(raw);
        break;
    }
    default:
        // Any other byte runs the plain string helpers on the body.
        pki::parseString(body);
        pki::format(body);
        break;
    }
    return 0;
}
