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

namespace {

ServiceStatus failedService(const std::string& message)
{
    ServiceStatus status;
    status.code = 1;
    status.message = message;
    return status;
}

} // namespace

ServiceStatus clear()
{
    return MorvekSubscription::lastCatch(
        "clear", [] { return Singleton<MorvekSubscription::MorvekLicense>::instance()->clear(); },
        failedService);
}

ServiceStatus healthCheck()
{
    return MorvekSubscription::lastCatch(
        "healthCheck", [] { return Singleton<MorvekSubscription::MorvekLicense>::instance()->healthCheck(); },
        failedService);
}

} // namespace InterfaceCandidates
