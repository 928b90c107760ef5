#pragma once

#include "services/passive_register_state.h"

namespace MorvekSubscription {

// The stored identity loads: the host is registered.
class ConsumerState : public PassiveRegisterState {
public:
    void repos(RegisterService* service) override;

    void fillRegistredStatus();
};

} // namespace MorvekSubscription
