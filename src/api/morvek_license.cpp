#include "api/morvek_license.h"

#include "client/morvek_client.h"
#include "services/status_service.h"

namespace MorvekSubscription {

MorvekLicense::MorvekLicense() : m_client(std::make_shared<MorvekClient>()) {}

ClientStatus MorvekLicense::clientStatus()
{
    StatusService service(m_client);
    return service.clientStatus();
}

ProductStatus MorvekLicense::productStatus(const std::string& productId)
{
    StatusService service(m_client);
    return service.productStatus(productId);
}

} // namespace MorvekSubscription
