#include "morvek-subscription/interface_candidates.h"

#include "api/last_catch.h"
#include "api/morvek_license.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"

namespace InterfaceCandidates {

void logVerbose(bool verbose)
{
    MorvekSubscription::lastCatch(
        "logVerbose", [verbose] { Logger::setVerbose(verbose); }, [](const std::string&) {});
}

} // namespace InterfaceCandidates

namespace InterfaceCandidates {

MorvekSubscription::ProductStatus removeByPool(const std::string& poolId)
{
    return MorvekSubscription::lastCatch(
        "removeByPool",
        [&poolId] {
            return Singleton<MorvekSubscription::MorvekLicense>::instance()->removeByPool(poolId);
        },
        [](const std::string& message) {
            MorvekSubscription::ProductStatus status;
            status.code = MorvekSubscription::ProductStatus::Error;
            status.message = message;
            return status;
        });
}

} // namespace InterfaceCandidates
