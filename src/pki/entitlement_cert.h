#pragma once

#include "pki/certificate.h"

#include <set>

namespace pki {

// An entitlement: subject CN is the entitlement id, O the owner key; the
// product it grants is in the product extensions.
class EntitlementCert : public Certificate {
public:
    // Read for its fields: the public key is not decoded.
    explicit EntitlementCert(const std::string& path);
    ~EntitlementCert() override;
    EntitlementCert(const EntitlementCert&) = default;
    EntitlementCert& operator=(const EntitlementCert&) = default;

    Type getType() const override;
    // Upper-case hexadecimal, left-padded with '0' to 40 digits.
    std::string getSerialNumber() const override;

    std::string getId() const;
    std::string getOwner() const;
    std::string getProductId() const;
    std::string getName() const;
    std::string getVersion() const;
    std::string getArch() const;
    std::string getGrade() const;
    // Taken from the product name, not from the extensions.
    std::string getEdition() const;
    std::string getExecution() const;
    std::set<std::string> getProductList() const;
    bool validateById(const std::string& id) const;
};

} // namespace pki
