#pragma once

#include <cpprest/http_msg.h>
#include <cpprest/streams.h>

#include <cstddef>
#include <string>

// Message bodies as the client keeps them: read once from the network with
// a bound, then held in memory where every later reader (the caller's JSON
// read, the error text, the trace) can rewind them. cpprestsdk's message
// streams carry bytes, so every buffer here is a byte buffer: a character
// buffer read through a byte stream is a different type behind the same
// virtual calls.
class ReplyBody {
public:
    // Far above the largest reply the server sends (the repository
    // certificate archive), far below what would hurt the host.
    static constexpr std::size_t MAX_SIZE = 32 * 1024 * 1024;

    // Reads the body of a reply that arrived, at most maxSize bytes, and
    // puts an in-memory copy in its place; false for a larger reply
    // (declared or sent), which is cut off at the connection. A transfer
    // that breaks off raises what cpprestsdk raises for it.
    static bool keep(web::http::http_response& response, std::size_t maxSize = MAX_SIZE);

    // The whole body as text, from its start; the body stays readable.
    static std::string text(const web::http::http_response& response);
    static std::string text(const web::http::http_request& request);

    // Sets the read position of a body that can seek back to its start.
    static void rewind(const concurrency::streams::istream& body);

    // A readable byte stream over text, as message bodies are built.
    static concurrency::streams::istream byteStream(std::string text);
};

namespace utils {

// The body of an HTTP response as text, leaving the body readable again
// for later readers. Defined for web::http::http_response.
template <typename Response>
std::string copyBody(const Response& response);

} // namespace utils
