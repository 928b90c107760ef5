#pragma once

#include "stores/entitlement_cache.h"

#include <optional>

// The installed entitlement certificates as one status or listing call sees
// them: read from the configured directory through a cache (the
// process-wide one unless given) at the first question, then kept for the
// life of this object, so that several products are judged against one
// reading of the directory. The directory is not read at all when nothing
// asks.
class InstalledEntitlements {
public:
    InstalledEntitlements();
    explicit InstalledEntitlements(EntitlementCache& cache);

    // In file-name order; files that hold no certificate are left out.
    const EntitlementCache::Certificates& certificates();

private:
    EntitlementCache& m_cache;
    std::optional<EntitlementCache::Certificates> m_certificates;
};
