#pragma once

#include "pki/certificate.h"

#include <string>
#include <system_error>
#include <vector>

// The server's intermediate certificate chain, kept as one PEM file,
// "intermediate-chain.pem", in the intermediate certificate directory.
class IntermediateCertificatesManager {
public:
    IntermediateCertificatesManager();

    std::string makePath() const;

    // Replaces the stored chain with the whole text, but only when the text
    // holds at least one PEM certificate: an error page from a proxy must
    // not take the place of a good chain.
    bool saveCertificate(const std::string& pem);

    std::vector<pki::Certificate> getIntermediateChain() const;

    // Deletes the chain file; a missing file counts as done. Without ec a
    // failure throws std::filesystem::filesystem_error.
    bool clear(std::error_code* ec);

    // The stored chain verified against the server CA.
    bool verifyIntermediateChain() const;

    // Whether the text holds at least one readable PEM certificate.
    static bool holdsCertificate(const std::string& pem);

private:
    std::string m_directory;
};
