#include "foundation/utils.h"

#include "foundation/logger.h"

#include <cpprest/containerstream.h>
#include <cpprest/http_msg.h>

namespace utils {

template <typename Response>
std::string copyBody(const Response& response)
{
    auto body = response.body();
    if (!body.is_valid() || !body.streambuf().can_read())
        return {};

    concurrency::streams::container_buffer<std::string> buffer;
    try {
        body.read_to_end(buffer).wait();
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot read the response body: {}", std::string(e.what())));
    }
    std::string text = buffer.collection();

    // A body that arrived from the network is a one-way stream: seeking it
    // back fails silently and a second reader would find it empty. Such a
    // body is replaced by a stream over the text just read (the response
    // shares its state between copies, so this reaches the caller's one).
    bool rewound = false;
    try {
        rewound = body.can_seek() && body.seek(0) == 0;
    } catch (const std::exception&) {
    }
    if (!rewound) {
        try {
            Response shared = response;
            const std::string contentType = shared.headers().content_type();
            if (contentType.empty())
                shared.set_body(text);
            else
                shared.set_body(text, contentType);
        } catch (const std::exception& e) {
            Logger::print(Logger::Error, I18n("Cannot keep the response body: {}", std::string(e.what())));
        }
    }
    return text;
}

template std::string copyBody<web::http::http_response>(const web::http::http_response&);

} // namespace utils
