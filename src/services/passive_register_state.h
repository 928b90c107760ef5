#pragma once

#include "services/register_state.h"

namespace MorvekSubscription {

// A state whose steps all do nothing and whose status is the error of its
// message; each concrete state overrides the one step it carries out.
class PassiveRegisterState : public IRegisterState {
public:
    void checking(RegisterService*) override {}
    void unregister(RegisterService*) override {}
    void intermediate(RegisterService*) override {}
    void consumerCertificate(RegisterService*) override {}
    void repos(RegisterService*) override {}
    void finalize(RegisterService*) override {}
    ClientStatus getStatus() const override;
};

} // namespace MorvekSubscription
