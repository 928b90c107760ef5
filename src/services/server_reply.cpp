/*
 * Parses a server reply's body as JSON and reads single members from it: jsonBody yields the
 * document, member looks a key up in an object, and text and int32 build on member, each giving an
 * empty text or 0 for anything of another shape instead of throwing.
 */
#include "services/server_reply.h"

#include "client/morvek_client.h"
#include "client/reply_body.h"
#include "foundation/utils.h"

#include <limits>

namespace reply {

std::optional<web::json::value> jsonBody(const web::http::http_response& response)
{
    // Checked before the body is copied, since this response's body must not be waited for.
    if (response.status_code() == MorvekClient::NO_ANSWER)
        return std::nullopt;
    try {
        // A body that fails to parse throws, and the catch below turns that into nothing.
        return web::json::value::parse(utils::copyBody(response));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const web::json::value* member(const web::json::value& object, const std::string& key)
{
    if (!object.is_object())
        return nullptr;
    const auto& fields = object.as_object();
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

std::string text(const web::json::value& object, const std::string& key)
{
    const web::json::value* value = member(object, key);
    if (!value)
        return {};
    if (value->is_string())
        return value->as_string();
    if (value->is_number()) {
        const web::json::number& number = value->as_number();
        // Unsigned is tried first, so 18446744073709551615 keeps its digits; -3 is not uint64 and
        // goes through int64, while 1.5 is neither and falls to its serialized text.
        if (number.is_uint64())
            return std::to_string(number.to_uint64());
        if (number.is_int64())
            return std::to_string(number.to_int64());
        return value->serialize();
    }
    return {};
}

std::int32_t int32(const web::json::value& object, const std::string& key)
{
    const web::json::value* value = member(object, key);
    if (!value || !value->is_number() || !value->as_number().is_int64())
        return 0;
    const std::int64_t number = value->as_number().to_int64();
    // A value such as 3000000000 is a valid int64 but above the 32-bit maximum, so it gives 0, not
    // a wrapped number.
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(number);
}

} // namespace reply
