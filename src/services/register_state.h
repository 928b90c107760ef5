#pragma once

#include "morvek-subscription/records.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

class MorvekClient;

namespace MorvekSubscription {

class RegisterService;

// One step of a registration. The service calls every step operation in
// order on whatever state is current; the state whose step it is acts and,
// on success, replaces itself with the next state (RegisterService::setState
// destroys it, so that call is its last action). Every other operation of a
// state does nothing, so after a failure the remaining calls pass by.
class IRegisterState {
public:
    virtual ~IRegisterState() = default;

    virtual void checking(RegisterService* service) = 0;
    virtual void unregister(RegisterService* service) = 0;
    virtual void intermediate(RegisterService* service) = 0;
    virtual void consumerCertificate(RegisterService* service) = 0;
    virtual void repos(RegisterService* service) = 0;
    virtual void finalize(RegisterService* service) = 0;
    virtual ClientStatus getStatus() const = 0;

    void setClient(std::shared_ptr<MorvekClient> client) { m_client = std::move(client); }

protected:
    std::string m_message; // translated reason of a failed step
    std::map<std::string, std::string> m_details;
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
