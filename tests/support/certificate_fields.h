#pragma once

#include "support/test_pki.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The parts of a test certificate that its caller's options give, checked
// and put in the form CertificateIssuer takes.
namespace ms::test {

// (name, value) lines of an extension section, in order, e.g.
// ("basicConstraints", "critical,CA:FALSE") or ("1.2.3.4", "DER:0C0141").
using Extensions = std::vector<std::pair<std::string, std::string>>;
// (member of the product arc 1.3.6.1.4.1.60431.1.2, text); unset texts are
// left out.
using ProductValues = std::vector<std::pair<int, std::optional<std::string>>>;

struct CertificateFields {
    // (field, UTF-8 value) pairs in DN order, e.g. ("O", "acme"). An empty
    // value is left out, as the openssl command skips it; a value beyond the
    // field's upper bound (64 characters for O and CN) is refused.
    std::vector<std::pair<std::string, std::string>> subject;
    std::string serialHex;
    // UTC "YYYYMMDDHHMMSSZ" (or "YYMMDDHHMMSSZ"); stored as UTCTime up to 2049,
    // as GeneralizedTime after.
    std::string notBefore;
    std::string notAfter;
    Extensions extensions;
    // The subject key's rsaEncryption identifier is replaced by one no library
    // knows after signing, so the certificate parses but its key cannot be
    // decoded (and its signature no longer verifies).
    bool unknownKeyAlgorithm = false;
};

// "YYYYMMDDHHMMSSZ" or "YYMMDDHHMMSSZ"; an empty start is yesterday, an
// empty end ten years from now.
bool setValidity(CertificateFields& fields, const Validity& validity, std::string& error);
// 1 to 40 hexadecimal digits (an "0x" prefix and surrounding blanks
// allowed), padded to whole octets; empty: a random 128-bit serial.
bool setSerial(CertificateFields& fields, std::string serial, std::string& error);

Extensions caExtensions(const std::string& pathLength);
// extendedKeyUsage follows the common lines when given.
Extensions leafExtensions(const char* extendedKeyUsage = nullptr);

// Each text as a DER string of stringType: "utf8" (empty), "ia5" or
// "printable" (its bytes as given, whatever the type allows).
bool addProductExtensions(Extensions& out, const ProductValues& values, const std::string& stringType,
                          std::string& error);
// "OID=DERHEX" entries, added verbatim.
bool addRawExtensions(Extensions& out, const std::vector<std::string>& raw, std::string& error);
// A certificate made here holds each identifier once.
bool uniqueExtensions(const Extensions& extensions, std::string& error);

} // namespace ms::test
