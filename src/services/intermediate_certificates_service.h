#pragma once

#include <memory>

class MorvekClient;

// Fetches the server's intermediate certificate chain for the registration
// and stores it.
class IntermediateCertificatesService {
public:
    explicit IntermediateCertificatesService(std::shared_ptr<MorvekClient> client);

    // True when the chain was fetched and stored; the reason of a failure
    // is logged. A reply that holds no certificate never replaces the
    // stored chain.
    bool downloadIntermediatesCertificates();

private:
    std::shared_ptr<MorvekClient> m_client;
};
