/*
 * Reports a finished registration: the passive state's status, with its code set to Registered.
 */
#include "services/final_state.h"

namespace MorvekSubscription {

ClientStatus FinalState::getStatus() const
{
    ClientStatus status = PassiveRegisterState::getStatus();
    status.code = ClientStatus::Registered;
    return status;
}

} // namespace MorvekSubscription
