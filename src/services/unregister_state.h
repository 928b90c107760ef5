#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// The user's credentials installed and the server's intermediate chain stored.
class UnregisterState : public PassiveRegisterState {
public:
    void intermediate(RegisterService* service) override;
};

} // namespace MorvekSubscription
