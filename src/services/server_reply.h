#pragma once

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <cstdint>
#include <optional>
#include <string>

// Reading the server's replies without trusting their shape: every reader
// answers with an empty value where the reply holds something else, so a
// malformed reply becomes the operation's failure record, never an
// exception.
namespace reply {

// The body as JSON. Nothing for the client's no-answer response, whose
// body must not be waited for, nor for a body that is not JSON.
std::optional<web::json::value> jsonBody(const web::http::http_response& response);

// The member's text; a number gives its decimal text, anything else (or a
// missing member) an empty text.
std::string text(const web::json::value& object, const std::string& key);

// The member as a 32-bit integer; 0 when it is missing, no integer, or out
// of range.
std::int32_t int32(const web::json::value& object, const std::string& key);

// The member itself when object is a JSON object holding it; else null.
const web::json::value* member(const web::json::value& object, const std::string& key);

} // namespace reply
