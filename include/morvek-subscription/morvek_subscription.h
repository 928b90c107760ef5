#pragma once

// The MorvekSubscription family of exported functions. Every function
// returns its outcome as a record; none throws.

#include "morvek-subscription/export.h"
#include "morvek-subscription/records.h"

#include <string>

namespace MorvekSubscription {

// Whether the host is registered, from the consumer certificate on disk.
MS_EXPORT ClientStatus clientStatus();

// Whether the product is installed and which entitlement certificate covers
// it, from the product and entitlement certificates on disk.
MS_EXPORT ProductStatus productStatus(const std::string& productId);

} // namespace MorvekSubscription
