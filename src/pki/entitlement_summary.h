#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace pki {

class EntitlementCert;

// What status and listings read from one entitlement certificate, taken
// from it in one go so the parsed certificate need not be kept. Each field
// reads as the EntitlementCert query of the same name.
struct EntitlementSummary {
    std::string path;
    std::string serial;
    std::string id;
    std::string owner;
    std::string productId;
    std::string name;
    std::string version;
    std::string arch;
    std::string grade;
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;

    static EntitlementSummary read(const X509* x509, const std::string& path);
    static EntitlementSummary of(const EntitlementCert& cert);
};

} // namespace pki
