/*
 * Reads through the cache on the first call only; later calls return the kept list.
 */
#include "stores/installed_entitlements.h"

#include "foundation/singleton.h"
#include "stores/entitlement_manager.h"

InstalledEntitlements::InstalledEntitlements()
    : m_cache(*Singleton<EntitlementCache>::instance())
{
}

InstalledEntitlements::InstalledEntitlements(EntitlementCache& cache)
    : m_cache(cache)
{
}

const EntitlementCache::Certificates& InstalledEntitlements::certificates()
{
    // An empty result still fills the optional, so the directory is not read again.
    if (!m_certificates)
        m_certificates = m_cache.read(EntitlementManager());
    return *m_certificates;
}
