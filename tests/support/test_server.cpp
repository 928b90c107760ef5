/*
 * Runs the test subscription server as a child process and drives it through a line-based JSON
 * control channel. start() launches it, first as a preloaded process and otherwise as the Python
 * script under the configured interpreter. It then waits for the first line, which must be "PORT
 * n", and keeps that port. stop() ends the process, deletes the work directory and zeroes the
 * port. Every state, misbehaviour and inspection method builds a {"cmd": name, ...} object and
 * sends it through command(), which writes one line and reads one reply line; the wrappers then
 * map a null reply to false, an empty string or an empty list.
 */
#include "support/test_server.h"

#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <strings.h>

namespace ms::test {

namespace {

// Limit, in milliseconds, on start()'s wait for the server's first line; when it expires, start()
// fails and puts the server log in the reason.
const int START_TIMEOUT_MS = 30000;
// Far beyond what any command takes (issuing a certificate signs it in the
// server's own process); only a hung server reaches it.
const int COMMAND_TIMEOUT_MS = 60000;

// Returns the string field, or an empty string when the value is not an object or the key is
// missing or not a string; e.g. reading "id" from {"id": 7} gives "".
std::string text(const web::json::value& object, const char* key)
{
    if (object.is_object() && object.has_string_field(key))
        return object.at(key).as_string();
    return {};
}


// On a parse error this records a non-fatal gtest failure naming `what` and the text, and returns
// JSON null, which the callers handle like a refused command.
web::json::value parseJson(const std::string& text, const char* what)
{
    try {
        return web::json::value::parse(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << " is not JSON: " << e.what() << ": " << text;
        return web::json::value::null();
    }
}

} // namespace

// Scans the headers in arrival order and compares names case-insensitively, so with duplicate
// names the first wins, and "content-type" matches "Content-Type". No match gives nullopt, which
// is not the same as a header that is present with an empty value.
std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    }
    return std::nullopt;
}

TestServer::TestServer() = default;

TestServer::~TestServer()
{
    // Ending the object always runs stop(), so the process is ended and the work directory is
    // removed even when a test never calls stop().
    stop();
}

bool TestServer::start(std::string* error)
{
    // Delegates with the test PKI directory; if that is empty, the overload below fails with "the
    // test PKI is not available".
    return start(ms::test::pkiDir(), error);
}

bool TestServer::start(const std::string& pkiDirectory, std::string* error)
{
    // Every failure path stores the reason, when the caller asked for one, and calls stop(), so a
    // half-started process is ended and its directory removed before start() returns false.
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = reason;
        stop();
        return false;
    };
    // A second start() on a running server succeeds at once and keeps the PKI directory and port
    // it already had.
    if (running())
        return true;
    if (pkiDirectory.empty())
        return fail("the test PKI is not available");
    m_pkiDir = pkiDirectory;
    // Each start gets a new temporary directory that holds the server log and the "issued" work
    // directory; stop() deletes it.
    m_workDir = makeTempDir("ms-test-server");

    const std::string script = std::string(MS_TEST_SOURCE_DIR) + "/support/test_server.py";
    const std::vector<std::string> args{"--pki", m_pkiDir, "--work-dir", m_workDir + "/issued"};
    std::string reason;
    PreloadedProcess preloaded;
    // A preloaded server reached through preloadedServerSocket() is tried first, with the same
    // arguments and log file; only when that fails is a new interpreter started on the script.
    if (startPreloaded(preloadedServerSocket(), args, m_workDir + "/server.log", preloaded, reason)) {
        m_process.adopt(preloaded);
    } else {
        std::vector<std::string> command{MS_TEST_PYTHON, script};
        command.insert(command.end(), args.begin(), args.end());
        if (!m_process.start(command, m_workDir + "/server.log", &reason))
            return fail(reason);
    }

    std::string line;
    // rfind(..., 0) tests only the "PORT " prefix. A timeout or any other first line fails, and
    // the reason carries that line and the log.
    if (!readLine(line, START_TIMEOUT_MS) || line.rfind("PORT ", 0) != 0)
        return fail("the server did not start: " + line + "\n" + log());
    // atoi reads the digits after the five-character prefix: "PORT 8443" gives 8443, while "PORT
    // x" gives 0 and is rejected below.
    m_port = std::atoi(line.c_str() + 5);
    if (m_port <= 0)
        return fail("the server printed a bad port: " + line);
    return true;
}

void TestServer::stop()
{
    // The process is stopped before its directory is removed. The error_code overload keeps
    // removal errors from throwing. Clearing m_workDir makes a repeated stop() skip the removal
    // and makes log() return an empty string.
    m_process.stop();
    if (!m_workDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_workDir, ec);
        m_workDir.clear();
    }
    // A zero port marks the server as not started; url() then ends in ":0".
    m_port = 0;
}

std::string TestServer::url() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::string TestServer::caFile() const
{
    return m_pkiDir + "/ca.crt";
}

std::string TestServer::log() const
{
    // After stop() the directory is gone and m_workDir is empty, so the log is no longer
    // available.
    return m_workDir.empty() ? std::string() : readText(m_workDir + "/server.log");
}

bool TestServer::readLine(std::string& line, int timeoutMs)
{
    return m_process.readLine(line, timeoutMs);
}

// One serialized JSON object per line goes out and one reply line comes back. Each failure adds a
// non-fatal gtest failure with the server log and returns null, so callers only need to check
// is_null().
web::json::value TestServer::command(const web::json::value& cmd)
{
    if (!running()) {
        ADD_FAILURE() << "test server is not running";
        return web::json::value::null();
    }
    if (!m_process.writeAll(cmd.serialize() + "\n")) {
        ADD_FAILURE() << "cannot write to the test server: " << std::strerror(errno) << "\n" << log();
        return web::json::value::null();
    }
    std::string reply;
    // A hung server is given up on after COMMAND_TIMEOUT_MS.
    if (!readLine(reply, COMMAND_TIMEOUT_MS)) {
        ADD_FAILURE() << "no reply from the test server to " << cmd.serialize() << "\n" << log();
        return web::json::value::null();
    }
    web::json::value json = parseJson(reply, "test server reply");
    // A reply is accepted only as an object whose "ok" is the boolean true. A missing or
    // non-boolean "ok", "ok": false, or a non-object reply all count as refusal, and the raw reply
    // goes into the failure message.
    if (!json.is_object() || !json.has_boolean_field("ok") || !json.at("ok").as_bool()) {
        ADD_FAILURE() << "test server refused " << cmd.serialize() << ": " << reply << "\n" << log();
        return web::json::value::null();
    }
    return json;
}

namespace {

// Every control command is an object whose "cmd" field names the operation; callers add the
// arguments as further fields.
web::json::value makeCommand(const char* name)
{
    web::json::value cmd = web::json::value::object();
    cmd["cmd"] = web::json::value::string(name);
    return cmd;
}

// The array is sized up front and filled by index; an empty vector gives [].
web::json::value stringArray(const std::vector<std::string>& values)
{
    web::json::value array = web::json::value::array(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        array[i] = web::json::value::string(values[i]);
    return array;
}

} // namespace

bool TestServer::reset()
{
    // Like the other bool wrappers, true exactly when command() returned a non-null reply, that
    // is, when the server answered with "ok": true.
    return !command(makeCommand("reset")).is_null();
}

bool TestServer::addOwner(const std::string& key, const std::string& displayName)
{
    auto cmd = makeCommand("add_owner");
    cmd["key"] = web::json::value::string(key);
    // An empty displayName falls back to the key, so addOwner("org1") sends displayName "org1".
    cmd["displayName"] = web::json::value::string(displayName.empty() ? key : displayName);
    return !command(cmd).is_null();
}

bool TestServer::addUser(const std::string& user, const std::string& password,
                         const std::vector<std::string>& owners)
{
    auto cmd = makeCommand("add_user");
    cmd["username"] = web::json::value::string(user);
    cmd["password"] = web::json::value::string(password);
    // The owners are always sent, as [] when the list is empty.
    cmd["owners"] = stringArray(owners);
    return !command(cmd).is_null();
}

bool TestServer::addConsumer(const std::string& uuid, const std::string& owner,
                             const std::string& intoDir)
{
    auto cmd = makeCommand("add_consumer");
    cmd["uuid"] = web::json::value::string(uuid);
    cmd["owner"] = web::json::value::string(owner);
    const auto reply = command(cmd);
    if (reply.is_null())
        return false;
    // Without intoDir the consumer exists only on the server and nothing is copied.
    if (intoDir.empty())
        return true;
    std::error_code ec;
    // A failure to create the directory is not checked here; it shows up as a failed copy below,
    // whose error then replaces it in ec.
    std::filesystem::create_directories(intoDir, ec);
    // Copies the file whose path the server gave under `key` to intoDir/name, overwriting. A
    // missing field gives an empty source path, so the copy fails.
    const auto copy = [&](const char* key, const char* name) {
        return std::filesystem::copy_file(text(reply, key), intoDir + "/" + name,
                                          std::filesystem::copy_options::overwrite_existing, ec);
    };
    // || short-circuits: if the certificate copy fails, the key is not copied and ec holds the
    // certificate's error.
    if (!copy("cert_path", "cert.pem") || !copy("key_path", "key.pem")) {
        ADD_FAILURE() << "cannot copy the consumer files into " << intoDir << ": " << ec.message();
        return false;
    }
    return true;
}

std::string TestServer::addPool(const std::string& owner, const web::json::value& pool)
{
    auto cmd = makeCommand("add_pool");
    cmd["owner"] = web::json::value::string(owner);
    cmd["pool"] = pool;
    const auto reply = command(cmd);
    // The id is read from the reply's "pool" object rather than from `pool`, so an id the server
    // supplied is returned too. A refusal, or a reply without that object, gives "".
    if (reply.is_null() || !reply.has_object_field("pool"))
        return {};
    return text(reply.at("pool"), "id");
}

web::json::value TestServer::issueEntitlement(const std::string& consumer, const std::string& pool)
{
    auto cmd = makeCommand("issue_entitlement");
    cmd["consumer"] = web::json::value::string(consumer);
    cmd["pool"] = web::json::value::string(pool);
    const auto reply = command(cmd);
    // Null both when the command is refused and when the reply has no "entitlement" object.
    if (reply.is_null() || !reply.has_object_field("entitlement"))
        return web::json::value::null();
    return reply.at("entitlement");
}

bool TestServer::setRepositories(const std::string& owner, const web::json::value& reply)
{
    auto cmd = makeCommand("set_repositories");
    cmd["owner"] = web::json::value::string(owner);
    cmd["value"] = reply;
    return !command(cmd).is_null();
}

bool TestServer::setRepoArchive(const std::string& owner, const std::map<std::string, std::string>& files)
{
    auto cmd = makeCommand("set_repo_archive");
    cmd["owner"] = web::json::value::string(owner);
    web::json::value object = web::json::value::object();
    // Each file name becomes a key of "files" with the content as its string value; map keys are
    // unique, so no name is sent twice.
    for (const auto& [name, content] : files)
        object[name] = web::json::value::string(content);
    cmd["files"] = object;
    return !command(cmd).is_null();
}

bool TestServer::setRepoArchiveEntries(const std::string& owner, const std::vector<ArchiveEntry>& entries)
{
    auto cmd = makeCommand("set_repo_archive_entries");
    cmd["owner"] = web::json::value::string(owner);
    // Unlike setRepoArchive, the entries go into a JSON array, so their order and any repeated
    // names are kept. The array starts empty and list[index++] extends it one slot at a time.
    web::json::value list = web::json::value::array();
    size_t index = 0;
    for (const auto& entry : entries) {
        web::json::value object = web::json::value::object();
        object["name"] = web::json::value::string(entry.name);
        object["type"] = web::json::value::string(entry.type);
        object["text"] = web::json::value::string(entry.text);
        object["target"] = web::json::value::string(entry.target);
        // mode is sent only when it is not negative, so -1 leaves the choice to the server. size
        // is sent only when positive, so 0 keeps `text` as the content.
        if (entry.mode >= 0)
            object["mode"] = web::json::value::number(entry.mode);
        if (entry.size > 0)
            object["size"] = web::json::value::number(static_cast<uint64_t>(entry.size));
        list[index++] = object;
    }
    cmd["entries"] = list;
    return !command(cmd).is_null();
}

bool TestServer::setStatus(const web::json::value& reply)
{
    auto cmd = makeCommand("set_status");
    cmd["value"] = reply;
    return !command(cmd).is_null();
}

bool TestServer::setCaCertificate(const std::string& text)
{
    auto cmd = makeCommand("set_ca_certificate");
    cmd["text"] = web::json::value::string(text);
    return !command(cmd).is_null();
}

bool TestServer::setSerialForm(const std::string& form)
{
    auto cmd = makeCommand("set_serial_form");
    cmd["form"] = web::json::value::string(form);
    return !command(cmd).is_null();
}

bool TestServer::setPaths(const std::string& basePath, const std::string& prefix)
{
    auto cmd = makeCommand("set_paths");
    cmd["base_path"] = web::json::value::string(basePath);
    cmd["prefix"] = web::json::value::string(prefix);
    return !command(cmd).is_null();
}

bool TestServer::misbehave(const Misbehaviour& rule)
{
    using Mode = Misbehaviour::Mode;
    // Maps each mode to its name on the wire; names.at() throws std::out_of_range for a Mode value
    // that is not listed.
    static const std::map<Mode, const char*> names = {
        {Mode::Status, "status"},       {Mode::Close, "close"},
        {Mode::Delay, "delay"},         {Mode::Raw, "raw"},
        {Mode::Malformed, "malformed"}, {Mode::WrongType, "wrong_type"},
        {Mode::Redirect, "redirect"},   {Mode::Truncated, "truncated"},
        {Mode::Huge, "huge"},
    };
    web::json::value object = web::json::value::object();
    object["mode"] = web::json::value::string(names.at(rule.mode));
    // Optional fields are sent only when they differ from their defaults (empty strings, times
    // below 0, status or seconds not positive), so the server applies the mode's own defaults
    // otherwise.
    if (!rule.method.empty())
        object["method"] = web::json::value::string(rule.method);
    if (!rule.path.empty())
        object["path"] = web::json::value::string(rule.path);
    if (rule.times >= 0)
        object["times"] = web::json::value::number(rule.times);
    if (rule.status > 0)
        object["status"] = web::json::value::number(rule.status);
    if (!rule.body.empty()) {
        // Raw and Malformed send the body as plain text under "text"; every other mode parses it
        // as JSON under "body". Invalid JSON records a test failure, and the rule is still sent
        // with a null body.
        if (rule.mode == Mode::Raw || rule.mode == Mode::Malformed)
            object["text"] = web::json::value::string(rule.body);
        else
            object["body"] = parseJson(rule.body, "misbehaviour body");
    }
    if (!rule.contentType.empty())
        object["content_type"] = web::json::value::string(rule.contentType);
    if (rule.seconds > 0)
        object["seconds"] = web::json::value::number(rule.seconds);
    if (!rule.location.empty())
        object["location"] = web::json::value::string(rule.location);
    // For Huge, bytes and declare_length are always sent, so bytes 0 goes out as 0; no other mode
    // sends them.
    if (rule.mode == Mode::Huge) {
        object["bytes"] = web::json::value::number(static_cast<uint64_t>(rule.bytes));
        object["declare_length"] = web::json::value::boolean(rule.declareLength);
    }
    auto cmd = makeCommand("misbehave");
    cmd["rule"] = object;
    return !command(cmd).is_null();
}

bool TestServer::clearMisbehaviour()
{
    return !command(makeCommand("clear_rules")).is_null();
}

std::vector<RecordedRequest> TestServer::requests()
{
    std::vector<RecordedRequest> result;
    const auto reply = command(makeCommand("requests"));
    // The result is empty both when nothing was recorded and when the command failed; the two
    // differ only by the recorded test failure.
    if (reply.is_null() || !reply.has_array_field("requests"))
        return result;
    for (const auto& item : reply.at("requests").as_array()) {
        RecordedRequest request;
        // Fields missing from an item become empty strings through text().
        request.method = text(item, "method");
        request.target = text(item, "target");
        request.path = text(item, "path");
        request.query = text(item, "query");
        // The server hands the body over byte for byte as Latin-1 text.
        for (char32_t c : utility::conversions::utf8_to_utf16(text(item, "body")))
            request.body.push_back(static_cast<char>(c & 0xFF));
        request.clientSubject = text(item, "client_subject");
        request.clientCN = text(item, "client_cn");
        request.clientO = text(item, "client_o");
        // True only when the field is present, is a boolean and is true.
        request.hasCredentials = item.has_boolean_field("has_credentials")
                                 && item.at("has_credentials").as_bool();
        request.user = text(item, "user");
        request.password = text(item, "password");
        // Headers arrive as [name, value] pairs. Any pair that is not exactly two strings is
        // dropped, while order and duplicates are kept for header().
        if (item.has_array_field("headers")) {
            for (const auto& pair : item.at("headers").as_array()) {
                if (pair.is_array() && pair.size() == 2 && pair.at(0).is_string() && pair.at(1).is_string())
                    request.headers.emplace_back(pair.at(0).as_string(), pair.at(1).as_string());
            }
        }
        result.push_back(std::move(request));
    }
    return result;
}

bool TestServer::clearRequests()
{
    return !command(makeCommand("clear_requests")).is_null();
}

web::json::value TestServer::state()
{
    const auto reply = command(makeCommand("state"));
    // Null both when the command is refused and when the reply has no "state" object.
    if (reply.is_null() || !reply.has_object_field("state"))
        return web::json::value::null();
    return reply.at("state");
}

} // namespace ms::test
