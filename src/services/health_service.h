#pragma once

#include "foundation/i18n.h"
#include "morvek-subscription/records.h"

#include <cpprest/json.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

class MorvekClient;

namespace MorvekSubscription {

// Asks the server for its status, without credentials or client
// certificate.
class HealthService {
public:
    explicit HealthService(std::shared_ptr<MorvekClient> client);

    InterfaceCandidates::ServiceStatus healthCheck();

    // The four details of a status reply, or the reason it has not the
    // expected shape.
    static std::optional<std::map<std::string, std::string>> readStatus(const web::json::value& reply,
                                                                        I18n& error);

private:
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
