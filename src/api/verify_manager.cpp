/*
 * Static checks for a caller: whether the exported client status reads Registered, and the machine
 * architecture that uname reports.
 */
#include "api/verify_manager.h"

#include "morvek-subscription/morvek_subscription.h"

#include <sys/utsname.h>

bool VerifyManager::isRegisteredSystem()
{
    return MorvekSubscription::clientStatus().code == MorvekSubscription::ClientStatus::Registered;
}

std::string VerifyManager::systemArch()
{
    struct utsname name {};
    if (uname(&name) != 0)
        return {};
    return name.machine;
}
