#pragma once

#include "morvek-subscription/records.h"

#include <memory>
#include <string>

class MorvekClient;

namespace MorvekSubscription {

// The process-wide facade behind both exported families. It owns the one
// REST client of the process; each method builds one short-lived service,
// calls one operation on it and hands the result back.
//
// Registration, when it is added here, takes its texts as the types of
// "api/registration_args.h" so that its argument order cannot be mixed up
// with that of the exported function.
class MorvekLicense {
public:
    MorvekLicense();

    ClientStatus clientStatus();
    ProductStatus productStatus(const std::string& productId);

    std::shared_ptr<MorvekClient> client() const { return m_client; }

private:
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
