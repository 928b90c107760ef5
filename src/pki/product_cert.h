#pragma once

#include "pki/certificate.h"

namespace pki {

// An installed product's certificate; everything it tells is in the product
// extensions.
class ProductCert : public Certificate {
public:
    // Read for its fields: the public key is not decoded.
    explicit ProductCert(const std::string& path);
    ~ProductCert() override;
    ProductCert(const ProductCert&) = default;
    ProductCert& operator=(const ProductCert&) = default;

    Type getType() const override;
    std::string getId() const;
    std::string getName() const;
    std::string getVersion() const;
    std::string getArch() const;
    std::string getEdition() const;
    std::string getExecution() const;
};

} // namespace pki
