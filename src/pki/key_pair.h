#pragma once

#include "foundation/i18n.h"

#include <string>

namespace pki {

// Whether certPem starts with a readable certificate and keyPem holds the
// private key that belongs to it. An encrypted key is refused rather than
// asking anyone for a pass phrase. On false, reason says what is wrong.
bool isMatchingKeyPair(const std::string& certPem, const std::string& keyPem, I18n& reason);

} // namespace pki
