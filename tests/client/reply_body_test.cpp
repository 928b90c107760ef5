#include "client/reply_body.h"

#include <cpprest/containerstream.h>
#include <cpprest/http_client.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Answers every connection on 127.0.0.1 with one fixed HTTP response,
// sent in small pieces so the client gets a body it can only stream once.
class LoopbackServer {
public:
    // Without declareLength the body simply runs until the connection ends.
    LoopbackServer(const std::string& status, const std::string& contentType, const std::string& body,
                   bool declareLength = true)
    {
        const std::string lengthHeader = declareLength ? "\r\nContent-Length: " + std::to_string(body.size()) : "";
        m_response = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType + lengthHeader
                     + "\r\nConnection: close\r\n\r\n" + body;
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        const int yes = 1;
        setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_socket, 4) != 0)
            return;
        socklen_t length = sizeof(address);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~LoopbackServer()
    {
        m_stop = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        if (m_thread.joinable())
            m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    void serve()
    {
        while (!m_stop) {
            const int client = accept(m_socket, nullptr, nullptr);
            if (client < 0)
                return;
            // Read up to the end of the request head.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < m_response.size();) {
                const std::size_t piece = std::min<std::size_t>(1000, m_response.size() - sent);
                const ssize_t put = send(client, m_response.data() + sent, piece, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            close(client);
        }
    }

    std::string m_response;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

web::http::http_response fetch(const LoopbackServer& server)
{
    web::http::client::http_client_config config;
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    web::http::client::http_client client(server.url(), config);
    return client.request(web::http::methods::GET, "/candlepin/status").get();
}

TEST(CopyBody, ErrorBodyFromServerCanBeReadTwice)
{
    const std::string json = R"({"displayMessage":"Invalid credentials","requestUuid":"42"})";
    const std::string big = R"({"displayMessage":")" + std::string(1024 * 1024, 'x') + R"("})";
    for (const std::string& body : {json, big}) {
        LoopbackServer server("401 Unauthorized", "application/json", body);
        ASSERT_NE(server.port(), 0);
        web::http::http_response response = fetch(server);
        ASSERT_EQ(response.status_code(), 401);

        EXPECT_EQ(utils::copyBody(response), body);
        EXPECT_EQ(utils::copyBody(response), body);
        // A later reader (the error text of the client) still gets the
        // server's message, with its content type.
        EXPECT_EQ(response.headers().content_type(), "application/json");
        const web::json::value parsed = response.extract_json().get();
        EXPECT_EQ(parsed.at("displayMessage").as_string().size(),
                  body == json ? std::string("Invalid credentials").size() : std::size_t(1024 * 1024));
    }
}

TEST(CopyBody, EmptyAndLocalBodies)
{
    EXPECT_EQ(utils::copyBody(web::http::http_response()), "");

    web::http::http_response local(web::http::status_codes::NotFound);
    local.set_body(ReplyBody::byteStream("not here"), 8, "text/plain");
    EXPECT_EQ(utils::copyBody(local), "not here");
    EXPECT_EQ(utils::copyBody(local), "not here");
    EXPECT_EQ(local.extract_string().get(), "not here");

    LoopbackServer server("500 Internal Server Error", "text/plain", "");
    web::http::http_response response = fetch(server);
    EXPECT_EQ(response.status_code(), 500);
    EXPECT_EQ(utils::copyBody(response), "");
    EXPECT_EQ(utils::copyBody(response), "");
}

// A reply is kept whole up to the bound and refused past it, whether the
// server declares its length or simply keeps sending.
TEST(ReplyBody, KeepsRepliesUpToTheBound)
{
    const std::string body(100 * 1000, 'b');
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "body until the connection ends");
        LoopbackServer server("200 OK", "application/octet-stream", body, declared);
        auto fits = fetch(server);
        EXPECT_TRUE(ReplyBody::keep(fits, body.size()));
        EXPECT_EQ(ReplyBody::text(fits), body);
        EXPECT_EQ(ReplyBody::text(fits), body);
        EXPECT_EQ(fits.headers().content_type(), "application/octet-stream");
        EXPECT_EQ(fits.headers().has(web::http::header_names::content_length), declared);

        auto tooLarge = fetch(server);
        EXPECT_FALSE(ReplyBody::keep(tooLarge, body.size() - 1));
    }
}

// Request and reply bodies are byte streams over byte buffers, read back
// from their start however often they are read.
TEST(ReplyBody, RequestBodyIsReadFromItsStartEveryTime)
{
    web::http::http_request request(web::http::methods::POST);
    const std::string text = std::string("{\"a\":\"\xc3\xa9\"}") + std::string(3, '\0');
    request.set_body(ReplyBody::byteStream(text), text.size(), "application/json");
    EXPECT_EQ(ReplyBody::text(request), text);
    EXPECT_EQ(ReplyBody::text(request), text);
    EXPECT_EQ(request.extract_vector().get().size(), text.size());
    EXPECT_EQ(ReplyBody::text(web::http::http_request(web::http::methods::GET)), "");
}

} // namespace
