#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// The arguments, the caller's rights and the server address.
class InitialState : public PassiveRegisterState {
public:
    void checking(RegisterService* service) override;
};

} // namespace MorvekSubscription
