#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// A completed registration.
class FinalState : public PassiveRegisterState {
public:
    ClientStatus getStatus() const override;
};

} // namespace MorvekSubscription
