#pragma once

#include <openssl/x509.h>

#include <string>

namespace pki {

// The texts of the product extensions, read in one pass over a
// certificate's extensions with each identifier compared as an object and
// each wanted value decoded once. For each identifier the first extension
// with a non-empty text counts, as with Certificate::getCustomField.
struct ProductExtensions {
    std::string id;
    std::string name;
    std::string version;
    std::string arch;
    std::string grade;
    std::string execution;
    std::string edition;

    static ProductExtensions read(const X509* x509);
};

} // namespace pki
