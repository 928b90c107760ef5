#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// An existing registration: kept (the run stops), or dropped first with force.
class CheckingState : public PassiveRegisterState {
public:
    void unregister(RegisterService* service) override;
};

} // namespace MorvekSubscription
