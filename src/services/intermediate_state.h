#pragma once

#include "services/passive_register_state.h"

#include <cpprest/json.h>

#include <memory>
#include <string>

namespace MorvekSubscription {

// The organization found and the consumer created; its identity stored.
class IntermediateState : public PassiveRegisterState {
public:
    void consumerCertificate(RegisterService* service) override;

    // The organization of the user: its only one, or the one typed on
    // standard input when there are several. False with the reason in error.
    static bool getOwner(std::shared_ptr<MorvekClient> client, const std::string& user, std::string& owner,
                         std::string& error);

private:
    // The identity in the reply, checked, written and read back; false
    // with m_message set otherwise.
    bool storeIdentity(const web::json::value& reply);
};

} // namespace MorvekSubscription
