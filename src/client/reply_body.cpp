#include "client/reply_body.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"

#include <cpprest/containerstream.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t CHUNK_SIZE = 64 * 1024;

concurrency::streams::istream streamOver(Bytes bytes)
{
    return concurrency::streams::istream(
        concurrency::streams::container_buffer<Bytes>(std::move(bytes), std::ios_base::in));
}

bool rewound(const concurrency::streams::istream& body)
{
    try {
        return body.can_seek() && body.seek(0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// The body from where it stands to its end.
Bytes readRest(const concurrency::streams::istream& body)
{
    concurrency::streams::container_buffer<Bytes> sink;
    try {
        body.read_to_end(sink).get();
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot read the response body: {}", std::string(e.what())));
    }
    return std::move(sink.collection());
}

// set_body adds a content type and length of its own; the message keeps
// the headers it came with.
template <typename Message>
void replaceBody(Message& message, Bytes bytes)
{
    auto& headers = message.headers();
    const bool hadType = headers.has(web::http::header_names::content_type);
    const bool hadLength = headers.has(web::http::header_names::content_length);
    const auto size = bytes.size();
    message.set_body(streamOver(std::move(bytes)), size);
    if (!hadType)
        headers.remove(web::http::header_names::content_type);
    if (!hadLength)
        headers.remove(web::http::header_names::content_length);
}

// Stops the transfer: the network side can no longer write into the body,
// so cpprestsdk drops the connection instead of buffering the rest.
void cutOff(const concurrency::streams::istream& body, const std::string& reason)
{
    try {
        body.streambuf()
            .close(std::ios_base::in | std::ios_base::out, std::make_exception_ptr(std::length_error(reason)))
            .wait();
    } catch (const std::exception&) {
    }
}

template <typename Message>
std::string textOf(Message& message)
{
    auto body = message.body();
    if (!body.is_valid() || !body.streambuf().can_read())
        return {};
    rewound(body);
    Bytes bytes = readRest(body);
    std::string text(bytes.begin(), bytes.end());
    // A body that arrived from the network is a one-way stream: a second
    // reader would find it empty. It is replaced by the bytes just read
    // (messages share their state between copies, so this reaches the
    // caller's one).
    if (!rewound(body)) {
        try {
            replaceBody(message, std::move(bytes));
        } catch (const std::exception& e) {
            Logger::print(Logger::Error, I18n("Cannot keep the response body: {}", std::string(e.what())));
        }
    }
    return text;
}

} // namespace

bool ReplyBody::keep(web::http::http_response& response, std::size_t maxSize)
{
    auto body = response.body();
    if (!body.is_valid())
        return true;
    const std::string tooLarge = "reply larger than the client takes";
    if (response.headers().content_length() > maxSize) {
        cutOff(body, tooLarge);
        return false;
    }
    // Read piece by piece as it arrives rather than waiting for the whole
    // reply, so a server that never stops costs no more than the bound.
    Bytes bytes;
    Bytes chunk(CHUNK_SIZE);
    for (;;) {
        const std::size_t got = body.streambuf().getn(chunk.data(), chunk.size()).get();
        if (got == 0)
            break;
        if (got > maxSize - bytes.size()) {
            cutOff(body, tooLarge);
            return false;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // A transfer that broke off ends the reading like the end of the body;
    // only the reply's completion tells the two apart.
    response.content_ready().wait();
    replaceBody(response, std::move(bytes));
    return true;
}

std::string ReplyBody::text(const web::http::http_response& response)
{
    web::http::http_response shared = response;
    return textOf(shared);
}

std::string ReplyBody::text(const web::http::http_request& request)
{
    web::http::http_request shared = request;
    return textOf(shared);
}

void ReplyBody::rewind(const concurrency::streams::istream& body)
{
    if (body.is_valid())
        rewound(body);
}

concurrency::streams::istream ReplyBody::byteStream(std::string text)
{
    return streamOver(Bytes(text.begin(), text.end()));
}

namespace utils {

template <typename Response>
std::string copyBody(const Response& response)
{
    return ReplyBody::text(response);
}

template std::string copyBody<web::http::http_response>(const web::http::http_response&);

} // namespace utils
