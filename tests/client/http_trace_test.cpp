#include "client/http_trace.h"
#include "client/reply_body.h"

#include "client_fixture.h"


#include <cstdlib>

namespace {

const std::string G = "\x1b[32m";
const std::string R = "\x1b[31m";
const std::string B = "\x1b[34m";
const std::string Y = "\x1b[33m";
const std::string X = "\x1b[0m";

const char* const SWITCHES[] = {"MS_DEBUG_PRINT_REQUEST", "MS_DEBUG_PRINT_REQUEST_HEADER",
                                "MS_DEBUG_PRINT_REQUEST_BODY", "MS_DEBUG_PRINT_RESPONSE"};

void setSwitches(bool on)
{
    for (const char* name : SWITCHES) {
        if (on)
            setenv(name, "1", 1);
        else
            unsetenv(name);
    }
}

const std::string KEY_BLOCK = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

} // namespace

TEST(HttpTrace, Switches)
{
    const struct {
        const char* value;
        bool on;
    } cases[] = {
        {"1", true}, {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
        {"yes", false}, {"on", false}, {"2", false}, {" 1", false}, {"1 ", false}, {"", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string("'") + test.value + "'");
        setenv("MS_DEBUG_PRINT_REQUEST", test.value, 1);
        EXPECT_EQ(debug::isDebugRequestEnabled(), test.on);
        EXPECT_EQ(debug::isEnvEnabled("MS_DEBUG_PRINT_REQUEST"), test.on);
    }
    unsetenv("MS_DEBUG_PRINT_REQUEST");
    EXPECT_FALSE(debug::isDebugRequestEnabled());

    setSwitches(false);
    setenv("MS_DEBUG_PRINT_REQUEST_HEADER", "true", 1);
    EXPECT_TRUE(debug::isDebugRequestHeaderEnabled());
    EXPECT_FALSE(debug::isDebugRequestBodyEnabled());
    EXPECT_FALSE(debug::isDebugResponseEnabled());
    setenv("MS_DEBUG_PRINT_RESPONSE", "1", 1);
    EXPECT_TRUE(debug::isDebugResponseEnabled());
}

TEST(HttpTrace, MaskPrivateKeys)
{
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string marker = "<private key hidden>";
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"no key", "plain text", "plain text"},
        {"certificate kept", cert, cert},
        {"pkcs8 key", "a" + KEY_BLOCK + "b", "a" + marker + "\nb"},
        {"rsa key", "-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END RSA PRIVATE KEY-----", marker},
        {"encrypted key", "x-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAA\n-----END ENCRYPTED PRIVATE KEY-----y",
         "x" + marker + "y"},
        {"json escaped", R"({"key":"-----BEGIN EC PRIVATE KEY-----\nAAA\n-----END EC PRIVATE KEY-----\n","cert":"c"})",
         R"({"key":")" + marker + R"(\n","cert":"c"})"},
        {"two keys and a certificate", KEY_BLOCK + cert + KEY_BLOCK, marker + "\n" + cert + marker + "\n"},
        {"cut short", "head -----BEGIN PRIVATE KEY-----\nAAAA", "head " + marker},
        {"end of another kind", "-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----", marker},
        {"stray opening before a key", R"({"name":"h-----BEGIN x","key":"-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END RSA PRIVATE KEY-----"})",
         R"({"name":"h-----BEGIN x","key":")" + marker + R"("})"},
        {"key member of another label",
         R"({"owner": {"key": "org1"}, "idCert": {"key" : "-----BEGIN KEY-----\nA\"A\n-----END KEY-----", "cert": "-----BEGIN CERTIFICATE-----"}})",
         R"({"owner": {"key": "org1"}, "idCert": {"key" : ")" + marker + R"(", "cert": "-----BEGIN CERTIFICATE-----"}})"},
        {"key member cut short", R"({"key":"-----BEGIN KEY-----\nAA)", R"({"key":")" + marker},
        {"stray opening inside a certificate label", "-----BEGIN -----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----",
         "-----BEGIN " + marker},
        // The end line's closing dashes are also the next opening's.
        {"second key opening on the end line",
         "-----BEGIN RSA PRIVATE KEY-----\nAAA\n-----END RSA PRIVATE KEY--------BEGIN RSA PRIVATE KEY-----\nBBB\n"
         "-----END RSA PRIVATE KEY-----\ntail",
         marker + marker + "\ntail"},
        {"opening sharing two dashes", "-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----"
                                       "---BEGIN EC PRIVATE KEY-----\nBBB\n-----END EC PRIVATE KEY-----",
         marker + marker},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(debug::maskPrivateKeys(test.text), test.expected);
    }
}

TEST(HttpTrace, PrintFunctionsByteForByte)
{
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri(web::uri("/gw/consumers?owner=org1"));
    request.headers().add("Content-Type", "application/json");
    request.headers().add("Accept", "application/json");
    request.set_body(ReplyBody::byteStream(R"({"a":1})"), 7,
                     "application/json");

    StderrCapture err;
    debug::printRequest(request);
    debug::printHeaders(request.headers());
    debug::printHeaders(web::http::http_headers());
    debug::printRequestBody(request);
    debug::printRequestBody(web::http::http_request(web::http::methods::GET));
    // A request that was not sent yet has no protocol version of its own.
    EXPECT_EQ(err.text(),
              G + "Request:" + X + " " + R + "POST" + X + " " + R + "/gw/consumers?owner=org1" + X + " " + R
                  + "HTTP/0.0" + X + "\n"
                  + G + "Headers:" + X + "\n"
                  + B + "{\n    \"Accept\": \"application/json\",\n    \"Content-Length\": \"7\",\n"
                        "    \"Content-Type\": \"application/json\"\n}" + X + "\n"
                  + G + "Headers:" + X + "\n" + B + "{ }" + X + "\n"
                  + G + "Body:" + X + " " + Y + R"({"a":1})" + X + "\n"
                  + G + "Body:" + X + " " + Y + "{ }" + X + "\n");

    // The body is still whole for sending.
    EXPECT_EQ(request.extract_utf8string(true).get(), R"({"a":1})");
}

TEST(HttpTrace, ResponseWithPrivateKeyMasked)
{
    web::http::http_response response(200);
    const std::string body = R"({"idCert":{"cert":"C","key":")" + KEY_BLOCK + R"("}})";
    response.set_body(ReplyBody::byteStream(body), body.size(), "application/json");
    response.headers().add("Server", "test");

    StderrCapture err;
    debug::printResponse(response);
    const std::string masked = R"({"idCert":{"cert":"C","key":"<private key hidden>
"}})";
    EXPECT_EQ(err.text(), G + "Response:" + X + " " + R
                              + "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size())
                              + "\r\nContent-Type: application/json\r\nServer: test\r\n\r\n" + masked + X
                              + "\n");
    // The caller still reads the key.
    EXPECT_EQ(response.extract_utf8string(true).get(), body);
}

TEST(HttpTrace, FailedConnectionStillTraced)
{
    StderrCapture err;
    debug::printResponse(web::http::http_response());
    const std::string text = err.text();
    EXPECT_EQ(text.rfind(G + "Response:" + X + " " + R, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - X.size() - 1), X + "\n");
}

// The whole trace of real requests, as a developer sees it.
TEST_F(ClientTest, TraceOfRequests)
{
    setSwitches(false);
    {
        StderrCapture err;
        client.setAutorizeInfo({AuthInfo::Type::UserPassword, USER, PASSWORD});
        EXPECT_EQ(client.getOwnersList(USER).status_code(), 200);
        EXPECT_EQ(err.text(), "");
    }

    setSwitches(true);
    web::json::value body = web::json::value::object();
    body["name"] = web::json::value::string("host-1");
    std::string text;
    web::http::http_response response;
    {
        StderrCapture err;
        response = client.registerConsumer(OWNER, body);
        text = err.text();
    }
    ASSERT_EQ(response.status_code(), 200);
    const std::string expectedRequest =
        G + "Request:" + X + " " + R + "POST" + X + " " + R
        + "/api/integrations/candlepin/gateway/consumers?owner=org1" + X + " " + R + "HTTP/0.0" + X + "\n"
        + G + "Headers:" + X + "\n"
        + B + "{\n    \"Accept\": \"application/json\",\n    \"Accept-Language\": \"en\",\n"
              "    \"Content-Length\": \"17\",\n    \"Content-Type\": \"application/json\"\n}" + X + "\n"
        + G + "Body:" + X + " " + Y + R"({"name":"host-1"})" + X + "\n";
    ASSERT_EQ(text.substr(0, expectedRequest.size()), expectedRequest);
    const std::string responseText = text.substr(expectedRequest.size());
    EXPECT_EQ(responseText.rfind(G + "Response:" + X + " " + R + "HTTP/1.1 200 OK\r\n", 0), 0u) << responseText;
    EXPECT_NE(responseText.find("<private key hidden>"), std::string::npos);
    EXPECT_EQ(responseText.find("PRIVATE KEY"), std::string::npos) << responseText;
    EXPECT_NE(responseText.find("BEGIN CERTIFICATE"), std::string::npos);
    // The server got the whole body, and the caller still reads the key.
    EXPECT_EQ(lastRequest().body, R"({"name":"host-1"})");
    EXPECT_NE(response.extract_json().get().at("idCert").at("key").as_string().find("PRIVATE KEY"),
              std::string::npos);

    // A request without headers of its own.
    setSwitches(false);
    setenv("MS_DEBUG_PRINT_REQUEST_HEADER", "1", 1);
    {
        StderrCapture err;
        client.setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
        client.createEntitlement("P");
        EXPECT_EQ(err.text(), G + "Headers:" + X + "\n" + B + "{ }" + X + "\n");
    }
    setSwitches(false);
}
