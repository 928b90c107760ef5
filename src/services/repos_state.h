#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// The server's repositories for this release added; never fails the run.
class ReposState : public PassiveRegisterState {
public:
    void finalize(RegisterService* service) override;
};

} // namespace MorvekSubscription
