#pragma once

#include "pki/certificate.h"

#include <functional>
#include <vector>

namespace pki {

// Verifies cert against root as the only trust anchor, with intermediates
// as untrusted helpers, at the current time. The root need not be
// self-signed (partial chains are accepted).
bool verifyCertificate(const Certificate& root, const Certificate& cert,
                       const std::vector<std::reference_wrapper<const Certificate>>& intermediates);

// The chain's first member verified with the others as intermediates.
bool verifyChain(const Certificate& root, const std::vector<Certificate>& chain);

// The members of certs that are valid and verify directly against root.
std::vector<Certificate> verifyCertificates(const Certificate& root,
                                            const std::vector<Certificate>& certs);

} // namespace pki
