/*
 * Fetches the intermediate certificates from the server and hands the reply text to
 * IntermediateCertificatesManager to store. downloadIntermediatesCertificates checks rights first,
 * then the HTTP status, then reads the body; each failure is printed and yields false, and only a
 * successful save yields true.
 */
#include "services/intermediate_certificates_service.h"

#include "client/morvek_client.h"
#include "client/reply_body.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "stores/intermediate_certificates_manager.h"

#include <string>
#include <utility>

IntermediateCertificatesService::IntermediateCertificatesService(std::shared_ptr<MorvekClient> client)
    : m_client(std::move(client))
{
}

bool IntermediateCertificatesService::downloadIntermediatesCertificates()
{
    I18n denied;
    // Checked before any request, so a run without these rights never contacts the server.
    if (!utils::isRoot(denied)) {
        Logger::print(Logger::Error, denied);
        return false;
    }

    const web::http::http_response response = m_client->getIntermediatesCertificates();
    if (response.status_code() != web::http::status_codes::OK) {
        std::string error;
        m_client->getResponseError(response, error);
        Logger::print(Logger::Error, I18n("Could not download intermediate certificates: {}", error));
        return false;
    }

    std::string text;
    try {
        // Reading the body can throw; that is reported as a download failure instead of
        // propagating.
        text = utils::copyBody(response);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Could not download intermediate certificates: {}", std::string(e.what())));
        return false;
    }
    if (IntermediateCertificatesManager().saveCertificate(text)) {
        Logger::print(Logger::Info, I18n("Intermediate certificates successfully downloaded"));
        return true;
    }
    Logger::print(Logger::Info, I18n("Could not save the intermediate certificates"));
    return false;
}
