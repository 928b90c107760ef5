#pragma once

#include "pki/certificate.h"

namespace utils {

// The server CA certificate named by the configuration.
pki::Certificate getCA();

} // namespace utils
