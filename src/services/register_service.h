#pragma once

#include "morvek-subscription/records.h"
#include "services/register_service_arguments.h"
#include "services/register_state.h"

#include <memory>
#include <string>

class MorvekClient;

namespace MorvekSubscription {

// Makes the host a consumer of an organization on the server, driving the
// registration states from the first to the last.
class RegisterService {
public:
    explicit RegisterService(std::shared_ptr<MorvekClient> client);
    ~RegisterService();

    RegisterService(const RegisterService&) = delete;
    RegisterService& operator=(const RegisterService&) = delete;

    ClientStatus registerClient(const std::string& username, const std::string& password,
                                const std::string& organization, const std::string& serverUrl, bool force);

    // Makes next the current state; the state that calls it is destroyed.
    void setState(std::unique_ptr<IRegisterState> next);

    const RegisterServiceArguments& arguments() const { return m_arguments; }
    std::shared_ptr<MorvekClient> client() const { return m_client; }

    // Installs the user's credentials on the shared client; they are taken
    // off again when the registration ends, however it ends.
    void installCredentials();

private:
    void dropCredentials();

    std::shared_ptr<MorvekClient> m_client;
    RegisterServiceArguments m_arguments;
    std::unique_ptr<IRegisterState> m_state;
    bool m_credentialsInstalled = false;
};

} // namespace MorvekSubscription
