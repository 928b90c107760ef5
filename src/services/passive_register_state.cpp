/*
 * Reports the status of every passive state: always Error, with the message and details as stored.
 */
#include "services/passive_register_state.h"

namespace MorvekSubscription {

ClientStatus PassiveRegisterState::getStatus() const
{
    ClientStatus status;
    status.code = ClientStatus::Error;
    status.message = m_message;
    status.details = m_details;
    return status;
}

} // namespace MorvekSubscription
