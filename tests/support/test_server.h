#pragma once

#include "support/process.h"

#include <cpprest/json.h>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The test subscription server (tests/support/test_server.py) as a child
// process of one test: HTTPS on 127.0.0.1 with the test PKI's server
// certificate, consumers identified by their client certificate's subject,
// users by basic credentials, state kept across requests. Every request is
// recorded for the test to inspect, and the server can be told to misbehave.
//
//   ms::test::TestServer server;
//   ASSERT_TRUE(server.start());
//   server.configureClient();          // base URL, port and CA in Config
//   server.addUser("admin", "secret", {"org1"});
//   ... run the code under test ...
//   auto requests = server.requests();
//
// The server stops when the object is destroyed (or with stop()); it also
// stops by itself when the test process goes away.
namespace ms::test {

struct RecordedRequest {
    std::string method;
    std::string target; // the request target as sent: path and query
    std::string path;   // raw (still percent-encoded) path
    std::string query;  // raw query, without the "?"
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;
    std::string clientSubject; // "/O=owner/CN=uuid"; empty without a client certificate
    std::string clientCN;
    std::string clientO;
    bool hasCredentials = false; // basic credentials came along
    std::string user;
    std::string password;

    // Value of the first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

// A misbehaviour rule; rules are tried in the order they were added and the
// first that matches the request decides.
struct Misbehaviour {
    enum class Mode {
        Status,    // answer `status` (default 500) with the JSON `body` (default an error object)
        Close,     // close the connection without answering
        Delay,     // wait `seconds`, then serve the request normally
        Raw,       // answer `status` (default 200) with `contentType` and the text `body`
        Malformed, // 200, application/json, a body that does not parse (or `body`)
        WrongType, // 200, application/json, the JSON `body` (default a JSON string)
        Redirect,  // answer `status` (default 302) with Location: `location`
        Truncated, // answer `status` (default 200) and close in the middle of the body
        Huge,      // answer `status` (default 200) with `bytes` bytes of body (length declared or not)
    };
    Mode mode = Mode::Status;
    std::string method; // empty: any method
    std::string path;   // regular expression searched in the raw path; empty: any
    int times = -1;     // how many requests it applies to; -1: all
    int status = 0;     // 0: the mode's default
    std::string body;   // JSON text (Status, WrongType) or raw text (Raw, Malformed); empty: default
    std::string contentType;
    double seconds = 0;
    std::string location; // empty: another path on the same server
    std::size_t bytes = 0;     // Huge: the body's size
    bool declareLength = true; // Huge: false sends the body until the connection ends
};

// One entry of a repository certificate archive built entry by entry.
struct ArchiveEntry {
    std::string name;           // written into the archive as given
    std::string type = "file";  // "file", "dir", "symlink", "hardlink" or "fifo"
    std::string text;           // a file's content
    std::string target;         // a link's target
    int mode = -1;              // -1: 0644 for files, 0755 for directories
    std::size_t size = 0;       // a file of that many bytes of "A" in place of text
};

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts the server with the test PKI of pkiDir() (or the given
    // directory). False, with the reason in *error, when it cannot start.
    bool start(std::string* error = nullptr);
    bool start(const std::string& pkiDirectory, std::string* error);
    void stop();
    bool running() const { return m_process.running(); }

    int port() const { return m_port; }
    std::string url() const;      // "https://127.0.0.1:<port>"
    std::string caFile() const;   // the root CA that signed the server chain
    std::string pkiDir() const { return m_pkiDir; }
    std::string log() const;      // what the server wrote to its standard error

    // Points the process-wide Config at this server: base URL, port and the
    // CA file (defined inline so that only tests that call it need the
    // foundation module).
    void configureClient() const;

    // --- state ---
    bool reset();
    bool addOwner(const std::string& key, const std::string& displayName = {});
    bool addUser(const std::string& user, const std::string& password,
                 const std::vector<std::string>& owners);
    // A consumer the server knows already, with a certificate issued for it
    // (CN = uuid, O = owner). With intoDir, its "cert.pem" and "key.pem" are
    // copied there (the layout of the consumer directory).
    bool addConsumer(const std::string& uuid, const std::string& owner,
                     const std::string& intoDir = {});
    // Adds a pool object (any JSON object; "id" is made up when absent) to
    // an owner and returns its id (empty on failure).
    std::string addPool(const std::string& owner, const web::json::value& pool);
    // Attaches a pool to a consumer as the server would; the entitlement as
    // listed by GET .../entitlements, or null on failure.
    web::json::value issueEntitlement(const std::string& consumer, const std::string& pool);
    bool setRepositories(const std::string& owner, const web::json::value& reply);
    // The files of the gzip tar served by /repositories-certificate/.
    bool setRepoArchive(const std::string& owner, const std::map<std::string, std::string>& files);
    // The same archive with entries of any type and name, in the given order.
    bool setRepoArchiveEntries(const std::string& owner, const std::vector<ArchiveEntry>& entries);
    bool setStatus(const web::json::value& reply);
    bool setCaCertificate(const std::string& text);
    // "hex" (the default): entitlements get 40-digit hexadecimal serials,
    // listed as strings; "decimal": serials that fit 63 bits, listed as JSON
    // numbers. Certificate requests match either form by value.
    bool setSerialForm(const std::string& form);
    // The path the server expects before its endpoints (the base URL's
    // path) and the gateway prefix.
    bool setPaths(const std::string& basePath, const std::string& prefix);

    bool misbehave(const Misbehaviour& rule);
    bool clearMisbehaviour();

    std::vector<RecordedRequest> requests();
    bool clearRequests();
    // {"consumers": {uuid: {...}}, "entitlements": [...], "pools": {owner: [...]}}
    web::json::value state();

    // One raw control command; the reply object, or null (and a test
    // failure is reported) when the server refused it.
    web::json::value command(const web::json::value& cmd);

private:
    bool readLine(std::string& line, int timeoutMs);

    ChildProcess m_process;
    int m_port = 0;
    std::string m_pkiDir;
    std::string m_workDir;
};

} // namespace ms::test

#include "foundation/config.h"
#include "foundation/singleton.h"

inline void ms::test::TestServer::configureClient() const
{
    Config* config = Singleton<Config>::instance();
    config->setBaseUrl("https://127.0.0.1");
    config->setPort(m_port);
    config->setCaCert(caFile());
}
