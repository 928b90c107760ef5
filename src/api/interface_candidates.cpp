#include "morvek-subscription/interface_candidates.h"

#include "api/last_catch.h"
#include "foundation/logger.h"

namespace InterfaceCandidates {

void logVerbose(bool verbose)
{
    MorvekSubscription::lastCatch(
        "logVerbose", [verbose] { Logger::setVerbose(verbose); }, [](const std::string&) {});
}

} // namespace InterfaceCandidates
