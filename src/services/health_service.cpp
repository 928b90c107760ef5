/*
 * Asks the server for its status and turns the reply into a ServiceStatus. healthCheck sets
 * no-credential authorization on the shared client, which stays set afterwards, sends the request,
 * and on a non-OK reply takes the client's error text; otherwise readStatus checks the JSON shape.
 * Each outcome is printed and sent as a healthCheck system event.
 */
#include "services/health_service.h"

#include "client/auth_info.h"
#include "client/morvek_client.h"
#include "client/reply_body.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/utils.h"

#include <utility>

using InterfaceCandidates::ServiceStatus;

namespace {

void logHealthEvent(Logger::MessageType level, const I18n& message)
{
    Logger::print(level, message);
    Logger::systemEvent(level, {{"action", "healthCheck"}, {"text", message.str()}});
}

} // namespace

namespace MorvekSubscription {

HealthService::HealthService(std::shared_ptr<MorvekClient> client)
    : m_client(std::move(client))
{
}

std::optional<std::map<std::string, std::string>> HealthService::readStatus(const web::json::value& reply,
                                                                           I18n& error)
{
    if (!reply.is_object()) {
        error = I18n("The server status is not a JSON object");
        return std::nullopt;
    }
    const web::json::object& object = reply.as_object();
    std::map<std::string, std::string> details;
    // Each name must be present with a string value; the first one that is not ends the read, so
    // error names only that one.
    for (const char* name : {"version", "api_version", "server_name"}) {
        const auto found = object.find(name);
        if (found == object.end() || !found->second.is_string()) {
            error = I18n("The server status has no text member \"{}\"", name);
            return std::nullopt;
        }
        details[name] = found->second.as_string();
    }
    const auto uptime = object.find("uptime");
    // uptime must be an integer within 32 bits, so 5000000000 is refused; it is kept as decimal
    // text, making four details in all.
    if (uptime == object.end() || !uptime->second.is_number() || !uptime->second.as_number().is_int32()) {
        error = I18n("The server status has no 32-bit integer member \"uptime\"");
        return std::nullopt;
    }
    details["uptime"] = std::to_string(uptime->second.as_number().to_int32());
    return details;
}

ServiceStatus HealthService::healthCheck()
{
    ServiceStatus status;
    // Stays nonzero on every failure path; only full success sets it to 0.
    status.code = 1;

    m_client->setAutorizeInfo({AuthInfo::Type::None, {}, {}});
    const web::http::http_response response = m_client->healthCheck();
    if (response.status_code() != web::http::status_codes::OK) {
        m_client->getResponseError(response, status.message);
        logHealthEvent(Logger::Error, I18n(status.message.c_str()));
        return status;
    }

    I18n error;
    std::optional<std::map<std::string, std::string>> details;
    try {
        // Copying the body or parsing it can throw; the catch leaves details empty so the shared
        // failure path below reports it.
        details = readStatus(web::json::value::parse(utils::copyBody(response)), error);
    } catch (const std::exception& e) {
        error = I18n("The server status is not valid JSON: {}", std::string(e.what()));
    }
    if (!details) {
        status.message = error.str();
        logHealthEvent(Logger::Error, error);
        return status;
    }

    const I18n message("The server status has been received");
    status.code = 0;
    status.message = message.str();
    status.details = std::move(*details);
    logHealthEvent(Logger::Info, message);
    return status;
}

} // namespace MorvekSubscription
