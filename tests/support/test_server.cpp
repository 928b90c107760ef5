#include "support/test_server.h"

#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ms::test {

namespace {

const int START_TIMEOUT_MS = 30000;
// Issuing a certificate runs the openssl command a few times.
const int COMMAND_TIMEOUT_MS = 60000;

std::string text(const web::json::value& object, const char* key)
{
    if (object.is_object() && object.has_string_field(key))
        return object.at(key).as_string();
    return {};
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    stop();
}

bool TestServer::start(std::string* error)
{
    return start(ms::test::pkiDir(), error);
}

bool TestServer::start(const std::string& pkiDirectory, std::string* error)
{
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = reason;
        stop();
        return false;
    };
    if (running())
        return true;
    if (pkiDirectory.empty())
        return fail("the test PKI is not available");
    m_pkiDir = pkiDirectory;

    char workTemplate[] = "/tmp/ms-test-server-XXXXXX";
    if (!mkdtemp(workTemplate))
        return fail(std::string("mkdtemp: ") + std::strerror(errno));
    m_workDir = workTemplate;

    // A server that died must not kill the test with SIGPIPE when a
    // command is written to it.
    std::signal(SIGPIPE, SIG_IGN);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    const std::string logFile = m_workDir + "/server.log";
    const std::string script = std::string(MS_TEST_SOURCE_DIR) + "/support/test_server.py";
    const std::string certDir = m_workDir + "/issued";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"python3", script, "--pki", m_pkiDir, "--work-dir", certDir};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_toServer = in[1];
    m_fromServer = out[0];
    if (rc != 0)
        return fail(std::string("cannot start python3: ") + std::strerror(rc));
    m_pid = pid;

    std::string line;
    if (!readLine(line, START_TIMEOUT_MS) || line.rfind("PORT ", 0) != 0)
        return fail("the server did not start: " + line + "\n" + log());
    m_port = std::atoi(line.c_str() + 5);
    if (m_port <= 0)
        return fail("the server printed a bad port: " + line);
    return true;
}

void TestServer::stop()
{
    if (m_toServer >= 0) {
        // End of input is the server's signal to shut down.
        close(m_toServer);
        m_toServer = -1;
    }
    if (m_pid > 0) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
    }
    if (m_fromServer >= 0) {
        close(m_fromServer);
        m_fromServer = -1;
    }
    if (!m_workDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_workDir, ec);
        m_workDir.clear();
    }
    m_port = 0;
    m_buffer.clear();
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
    return m_workDir.empty() ? std::string() : readFile(m_workDir + "/server.log");
}

bool TestServer::readLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_fromServer < 0)
            return false;
        pollfd fd{m_fromServer, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[65536];
        const ssize_t got = read(m_fromServer, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
}

web::json::value TestServer::command(const web::json::value& cmd)
{
    if (!running()) {
        ADD_FAILURE() << "test server is not running";
        return web::json::value::null();
    }
    const std::string line = cmd.serialize() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = write(m_toServer, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot write to the test server: " << std::strerror(errno) << "\n" << log();
            return web::json::value::null();
        }
        written += static_cast<size_t>(n);
    }
    std::string reply;
    if (!readLine(reply, COMMAND_TIMEOUT_MS)) {
        ADD_FAILURE() << "no reply from the test server to " << cmd.serialize() << "\n" << log();
        return web::json::value::null();
    }
    web::json::value json = parseJson(reply, "test server reply");
    if (!json.is_object() || !json.has_boolean_field("ok") || !json.at("ok").as_bool()) {
        ADD_FAILURE() << "test server refused " << cmd.serialize() << ": " << reply << "\n" << log();
        return web::json::value::null();
    }
    return json;
}

namespace {

web::json::value makeCommand(const char* name)
{
    web::json::value cmd = web::json::value::object();
    cmd["cmd"] = web::json::value::string(name);
    return cmd;
}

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
    return !command(makeCommand("reset")).is_null();
}

bool TestServer::addOwner(const std::string& key, const std::string& displayName)
{
    auto cmd = makeCommand("add_owner");
    cmd["key"] = web::json::value::string(key);
    cmd["displayName"] = web::json::value::string(displayName.empty() ? key : displayName);
    return !command(cmd).is_null();
}

bool TestServer::addUser(const std::string& user, const std::string& password,
                         const std::vector<std::string>& owners)
{
    auto cmd = makeCommand("add_user");
    cmd["username"] = web::json::value::string(user);
    cmd["password"] = web::json::value::string(password);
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
    if (intoDir.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(intoDir, ec);
    const auto copy = [&](const char* key, const char* name) {
        return std::filesystem::copy_file(text(reply, key), intoDir + "/" + name,
                                          std::filesystem::copy_options::overwrite_existing, ec);
    };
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
    for (const auto& [name, content] : files)
        object[name] = web::json::value::string(content);
    cmd["files"] = object;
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
    static const std::map<Mode, const char*> names = {
        {Mode::Status, "status"},       {Mode::Close, "close"},
        {Mode::Delay, "delay"},         {Mode::Raw, "raw"},
        {Mode::Malformed, "malformed"}, {Mode::WrongType, "wrong_type"},
        {Mode::Redirect, "redirect"},   {Mode::Truncated, "truncated"},
        {Mode::Huge, "huge"},
    };
    web::json::value object = web::json::value::object();
    object["mode"] = web::json::value::string(names.at(rule.mode));
    if (!rule.method.empty())
        object["method"] = web::json::value::string(rule.method);
    if (!rule.path.empty())
        object["path"] = web::json::value::string(rule.path);
    if (rule.times >= 0)
        object["times"] = web::json::value::number(rule.times);
    if (rule.status > 0)
        object["status"] = web::json::value::number(rule.status);
    if (!rule.body.empty()) {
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
    if (reply.is_null() || !reply.has_array_field("requests"))
        return result;
    for (const auto& item : reply.at("requests").as_array()) {
        RecordedRequest request;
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
        request.hasCredentials = item.has_boolean_field("has_credentials")
                                 && item.at("has_credentials").as_bool();
        request.user = text(item, "user");
        request.password = text(item, "password");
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
    if (reply.is_null() || !reply.has_object_field("state"))
        return web::json::value::null();
    return reply.at("state");
}

} // namespace ms::test
