#pragma once

#include "morvek-subscription/records.h"

#include <memory>
#include <string>

class MorvekClient;

namespace MorvekSubscription {

// Ends the host's registration: the server deletes the consumer, then
// everything the registration left on the host goes.
class UnregisterService {
public:
    explicit UnregisterService(std::shared_ptr<MorvekClient> client);

    // NotRegistered when the host was not registered or is no longer;
    // Error when the server refused, gave no answer, or a local file
    // could not be removed.
    ClientStatus unregisterClient(const std::string& serverUrl);

private:
    // Removes the host's files after the server let the consumer go;
    // false when any of them could not be removed.
    static bool removeLocalFiles();

    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
