#pragma once

#include "pki/certificate.h"

namespace pki {

// The host's identity certificate: subject CN is the consumer uuid, O the owner key.
class ConsumerCert : public Certificate {
public:
    explicit ConsumerCert(const std::string& path);
    ~ConsumerCert() override;
    ConsumerCert(const ConsumerCert&) = default;
    ConsumerCert& operator=(const ConsumerCert&) = default;

    Type getType() const override;
    std::string getUuid() const;
    std::string getOwner() const;
};

} // namespace pki
