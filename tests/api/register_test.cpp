// Registration against the test subscription server, each case in a
// process of its own inside the sandbox.
#include "host_fixture.h"

#include "api/morvek_license.h"
#include "client/morvek_client.h"
#include "foundation/config.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "morvek-subscription/morvek_subscription.h"
#include "services/organization_prompt.h"
#include "api/verify_manager.h"
#include "support/sandbox.h"
#include "support/test_pki.h"
#include "support/timing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::ClientStatus;
using ms::test::Misbehaviour;

namespace {

const std::string REPO_HOST = "repo.example.test";

class Register : public HostScenario {
protected:
    void SetUp() override
    {
        HostScenario::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(ms::test::makeProductCert("501", "Morvek Server", "12", "x86_64", PRODUCT_DIR + "/501.pem"));
        web::json::value list = web::json::value::array();
        list[0] = repository("morvek-main", "https://" + REPO_HOST + "/debian", "bookworm");
        list[1] = repository("morvek-next", "https://" + REPO_HOST + "/next", "trixie");
        web::json::value reply = web::json::value::object();
        reply["repositories"] = list;
        ASSERT_TRUE(server.setRepositories(OWNER, reply));
    }

    // Answers the consumer creation with status and a record of uuid whose
    // identity certificate (kept as dir/cert.pem, its key as dir/key.pem)
    // names certUuid.
    void answerCreation(int status, const std::string& uuid, const std::string& certUuid, const std::string& dir)
    {
        ASSERT_TRUE(ms::test::makeConsumerCert(certUuid, OWNER, dir + "/cert.pem", dir + "/key.pem"));
        web::json::value reply = web::json::value::object();
        reply["uuid"] = web::json::value::string(uuid);
        reply["owner"]["key"] = web::json::value::string(OWNER);
        reply["idCert"]["cert"] = web::json::value::string(ms::test::readText(dir + "/cert.pem"));
        reply["idCert"]["key"] = web::json::value::string(ms::test::readText(dir + "/key.pem"));
        Misbehaviour answer;
        answer.mode = Misbehaviour::Mode::Raw;
        answer.method = "POST";
        answer.path = "/consumers$";
        answer.status = status;
        answer.body = reply.serialize();
        answer.contentType = "application/json";
        ASSERT_TRUE(server.misbehave(answer));
    }

    static web::json::value repository(const std::string& name, const std::string& uri, const std::string& suite)
    {
        web::json::value object = web::json::value::object();
        object["Types"] = web::json::value::string("deb");
        object["URIs"] = web::json::value::string(uri);
        object["Suites"] = web::json::value::string(suite);
        object["Components"] = web::json::value::string("main");
        object["X-Repolib-Name"] = web::json::value::string(name);
        return object;
    }

    static ClientStatus registerHost(const std::string& organization = {}, bool force = false,
                                     const std::string& password = PASSWORD)
    {
        return MorvekSubscription::registerClient(USER, password, "", organization, force);
    }

    // "METHOD path[?query]" of every request, in order.
    std::vector<std::string> wire()
    {
        std::vector<std::string> lines;
        for (const auto& request : server.requests())
            lines.push_back(request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query));
        return lines;
    }

    static std::string api(const std::string& path) { return std::string(PREFIX) + path; }

    // The uuid of the one consumer the server knows besides `except`.
    std::string newConsumer(const std::string& except = {})
    {
        std::string found;
        const web::json::value state = server.state();
        for (const auto& [uuid, record] : state.at("consumers").as_object()) {
            if (uuid != except)
                found = uuid;
        }
        return found;
    }

    // Whether the shared client would send the user's credentials now.
    bool clientSendsCredentials()
    {
        EXPECT_TRUE(server.clearRequests());
        Singleton<MorvekSubscription::MorvekLicense>::instance()->client()->getOwnersList(USER);
        const auto requests = server.requests();
        return !requests.empty() && requests.back().hasCredentials;
    }

    static std::vector<std::string> consumerFiles()
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(CONSUMER_DIR, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Register, WithTheUsersOnlyOrganization)
{
    if (ms::test::isChild()) {
        // A second process reads the identity the first one stored.
        const ClientStatus status = MorvekSubscription::clientStatus();
        EXPECT_EQ(status.code, ClientStatus::Registered);
        EXPECT_EQ(status.details.at("uuid"), std::getenv("MS_TEST_EXPECTED_UUID"));
        return;
    }
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    const std::string uuid = newConsumer();
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(status.details.at("uuid"), uuid);

    EXPECT_EQ(wire(), (std::vector<std::string>{
                          "GET /system/ca-certificate",
                          "GET " + api("/users/admin/owners"),
                          "POST " + api("/consumers?owner=org1"),
                          "GET " + api("/repositories/?owner=org1"),
                          "GET " + api("/repositories-certificate/?owner=org1"),
                      }));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].hasCredentials) << i;
        EXPECT_EQ(requests[i].user, USER);
        EXPECT_EQ(requests[i].password, PASSWORD);
        EXPECT_EQ(requests[i].clientSubject, "");
    }
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_FALSE(requests[i].hasCredentials) << i;
        EXPECT_EQ(requests[i].clientCN, uuid);
    }

    // The host as the server records it, its members in key order.
    const std::string& body = requests[2].body;
    const auto arch = body.find("\"arch\""), products = body.find("\"installedProducts\""),
               name = body.find("\"name\""), type = body.find("\"type\"");
    EXPECT_TRUE(arch < products && products < name && name < type) << body;
    web::json::value sent = web::json::value::parse(body);
    EXPECT_EQ(sent.at("arch").as_string(), VerifyManager::systemArch());
    EXPECT_EQ(sent.at("name").as_string(), "ms-sandbox.test");
    EXPECT_EQ(sent.at("type").as_string(), "system");
    ASSERT_EQ(sent.at("installedProducts").size(), 1u);
    EXPECT_EQ(sent.at("installedProducts")[0].at("productId").as_string(), "501");
    EXPECT_EQ(requests[2].header("Content-Type").value_or(""), "application/json");

    // Identity, chain and apt files.
    EXPECT_EQ(consumerFiles(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    struct stat info {};
    ASSERT_EQ(stat((CONSUMER_DIR + "/key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((CONSUMER_DIR + "/cert.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(ms::test::readText(INTERMEDIATE_DIR + "/intermediate-chain.pem"),
              ms::test::readText(ms::test::intermediateCertFile()));
    const std::string sources = ms::test::readText(SOURCES_FILE);
    EXPECT_NE(sources.find("https://" + REPO_HOST + "/debian"), std::string::npos) << sources;
    EXPECT_EQ(sources.find("trixie"), std::string::npos) << sources;
    EXPECT_NE(ms::test::readText(DROP_IN_FILE).find(REPO_HOST), std::string::npos);
    EXPECT_FALSE(fs::is_empty(REPO_DIR));

    const auto registerEvents = events("register");
    ASSERT_EQ(registerEvents.size(), 1u);
    EXPECT_NE(registerEvents[0].find("<14>"), std::string::npos) << registerEvents[0];
    EXPECT_NE(registerEvents[0].find("action='register' consumer_uuid='" + uuid
                                     + "' text='The system has been registered with ID " + uuid + "'"),
              std::string::npos)
        << registerEvents[0];
    EXPECT_NE(logText().find("INFO Registering to https://127.0.0.1:" + std::to_string(server.port()) + PREFIX),
              std::string::npos);
    EXPECT_FALSE(clientSendsCredentials());

    ms::test::ChildOptions child;
    child.writeConfig = false;
    child.environment = {"MS_TEST_EXPECTED_UUID=" + uuid};
    EXPECT_TRUE(ms::test::rerunInChild(child));
}

// The exported function takes the server URL before the organization; both
// arrive where they belong: the URL's prefix in the path, the organization
// in the query, and the configuration file is not written.
TEST_F(Register, ExportedArgumentsReachTheWire)
{
    ASSERT_TRUE(server.setPaths("", "/custom/gateway"));
    Singleton<Config>::instance()->setBaseUrl("https://unreachable.invalid");
    const ClientStatus status = MorvekSubscription::registerClient(
        USER, PASSWORD, "https://127.0.0.1:" + std::to_string(server.port()) + "/custom/gateway", "org1", false);
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    const auto lines = wire();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET /system/ca-certificate");
    EXPECT_EQ(lines[1], "POST /custom/gateway/consumers?owner=org1");
    EXPECT_FALSE(pathExists(Config::CONFIG_PATH));
}

TEST_F(Register, ExplicitOrganizationAsksForNoList)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    const ClientStatus status = registerHost("org2");
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    const auto lines = wire();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "POST " + api("/consumers?owner=org2"));
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("/owners"), std::string::npos) << line;
}

// Standard input for the organization prompt, restored afterwards. The
// host's stream starts afresh on it and after it: std::cin and stdio forget
// the end of input they may have met.
class StandardInput {
public:
    enum class Kind { Text, Closed, Held };

    // Text: text, then end of input. Held: text, with the pipe kept open
    // for write() to add to. Closed: no standard input at all.
    StandardInput(Kind kind, const std::string& text = {})
        : m_kind(kind), m_saved(dup(STDIN_FILENO))
    {
        forget();
        if (kind == Kind::Closed) {
            close(STDIN_FILENO);
            return;
        }
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // A pipe holds 64 KiB, more than any case writes.
        if (!text.empty() && ::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "cannot fill the pipe";
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        if (kind == Kind::Held)
            m_writer = fds[1];
        else
            close(fds[1]);
    }
    ~StandardInput()
    {
        if (m_writer >= 0)
            close(m_writer);
        // A closed descriptor 0 is taken by the next one the process opens
        // (the HTTP library's): that one stays, the test's input does not
        // come back.
        if (m_kind != Kind::Closed || fcntl(STDIN_FILENO, F_GETFD) < 0)
            dup2(m_saved, STDIN_FILENO);
        close(m_saved);
        forget();
    }
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    bool write(const std::string& text) const
    {
        return ::write(m_writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    int writer() const { return m_writer; }

private:
    static void forget()
    {
        std::cin.clear();
        std::clearerr(stdin);
    }

    Kind m_kind;
    int m_saved;
    int m_writer = -1;
};

struct PromptCase {
    const char* name;
    StandardInput::Kind kind;
    std::string input;
    const char* owner;   // the organization registered with; empty: none
    const char* message; // on failure
    // The HTTP library already runs when standard input goes: its
    // descriptors are made, and a closed descriptor 0 stays free.
    bool clientRunning = false;
    // The host unsynchronised std::cin from stdio (for the rest of the case's
    // own process).
    bool unsynced = false;
};

void PrintTo(const PromptCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterPrompt : public Register, public ::testing::WithParamInterface<PromptCase> {};

// Every outcome of an answer that is there, or that can never come, is
// known at once: the prompt waits only for input that may still arrive.
TEST_P(RegisterPrompt, SeveralOrganizations)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    if (GetParam().unsynced)
        std::ios::sync_with_stdio(false);
    if (GetParam().clientRunning) {
        clientSendsCredentials();
        ASSERT_TRUE(server.clearRequests());
    }
    ClientStatus status;
    std::string shown;
    std::chrono::steady_clock::duration took{};
    // Captured first: a capture opened while standard input is closed would
    // take its descriptor.
    ::testing::internal::CaptureStdout();
    {
        const StandardInput input(GetParam().kind, GetParam().input);
        const auto start = std::chrono::steady_clock::now();
        status = registerHost();
        took = std::chrono::steady_clock::now() - start;
    }
    shown = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, "User admin is member of following organizations: org1, org2\nOrganization: ");
    const std::string owner = GetParam().owner;
    if (!owner.empty()) {
        EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
        EXPECT_EQ(wire().at(2), "POST " + api("/consumers?owner=" + owner));
        return;
    }
    // Two short requests, then the prompt's verdict without a wait.
    EXPECT_LT(took, std::chrono::seconds(10 * ms::test::TIME_SCALE));
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, GetParam().message);
    EXPECT_EQ(wire().size(), 2u); // the chain and the owners, no consumer
    EXPECT_TRUE(consumerFiles().empty());
    const auto registerEvents = events("register");
    ASSERT_EQ(registerEvents.size(), 1u);
    EXPECT_NE(registerEvents[0].find("<11>"), std::string::npos);
    EXPECT_NE(registerEvents[0].find("consumer_uuid='' text='" + std::string(GetParam().message) + "'"),
              std::string::npos)
        << registerEvents[0];
    EXPECT_FALSE(clientSendsCredentials());
}

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterPrompt,
    ::testing::Values(
        PromptCase{"Answered", StandardInput::Kind::Text, "org2\n", "org2", ""},
        PromptCase{"LastLineWithoutNewline", StandardInput::Kind::Text, "org1", "org1", ""},
        PromptCase{"AnswerWithThePipeStillOpen", StandardInput::Kind::Held, "org2\n", "org2", ""},
        PromptCase{"Unlisted", StandardInput::Kind::Text, "org3\n", "", "Cannot get owner: Not valid organization name"},
        PromptCase{"EmptyLine", StandardInput::Kind::Text, "\n", "", "Cannot get owner: Not valid organization name"},
        // The longest answer read is refused only for not being listed.
        PromptCase{"LongestAnswer", StandardInput::Kind::Held, std::string(4096, 'o') + "\n", "",
                   "Cannot get owner: Not valid organization name"},
        PromptCase{"TooLong", StandardInput::Kind::Held, std::string(4097, 'o') + "\n", "",
                   "Cannot get owner: The organization typed is too long"},
        PromptCase{"AtEndOfFile", StandardInput::Kind::Text, "", "",
                   "Cannot get owner: No organization was given on standard input"},
        PromptCase{"Closed", StandardInput::Kind::Closed, "", "", "Cannot get owner: Standard input cannot be read",
                   true},
        // Descriptor 0 is then one the library opened: the HTTP library's
        // event descriptor, or a connection to the server.
        PromptCase{"ClosedAndTakenByTheProcess", StandardInput::Kind::Closed, "", "",
                   "Cannot get owner: Standard input cannot be read"},
        // std::cin with a file buffer of its own reports the same outcomes.
        PromptCase{"UnsyncedAnswered", StandardInput::Kind::Held, "org2\n", "org2", "", false, true},
        PromptCase{"UnsyncedLongestAnswer", StandardInput::Kind::Held, std::string(4096, 'o') + "\n", "",
                   "Cannot get owner: Not valid organization name", false, true},
        PromptCase{"UnsyncedTooLong", StandardInput::Kind::Held, std::string(4097, 'o') + "\n", "",
                   "Cannot get owner: The organization typed is too long", false, true},
        PromptCase{"UnsyncedAtEndOfFile", StandardInput::Kind::Text, "", "",
                   "Cannot get owner: No organization was given on standard input", false, true},
        PromptCase{"UnsyncedClosed", StandardInput::Kind::Closed, "", "",
                   "Cannot get owner: Standard input cannot be read", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that read its own first line through std::cin finds the answer in
// the same stream, and the line after it is still there for the host.
TEST_F(Register, PromptReadsTheHostsOwnStream)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    std::string first, after;
    ClientStatus status;
    ::testing::internal::CaptureStdout();
    {
        const StandardInput input(StandardInput::Kind::Text, "host's own line\norg2\nnext line\n");
        ASSERT_TRUE(std::getline(std::cin, first));
        status = registerHost();
        EXPECT_TRUE(std::getline(std::cin, after));
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "host's own line");
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    EXPECT_EQ(wire().at(2), "POST " + api("/consumers?owner=org2"));
    EXPECT_EQ(after, "next line");
}

// A too long answer takes no more than its bound from the stream and leaves
// the stream usable: the host reads on after it.
TEST_F(Register, TooLongAnswerLeavesTheStreamUsable)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    std::string rest;
    ClientStatus status;
    ::testing::internal::CaptureStdout();
    {
        const StandardInput input(StandardInput::Kind::Text, std::string(5000, 'o') + "\nnext line\n");
        status = registerHost();
        EXPECT_TRUE(std::getline(std::cin, rest));
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.message, "Cannot get owner: The organization typed is too long");
    EXPECT_EQ(rest, std::string(5000 - 4096, 'o'));
}

// A question nobody can read fails the registration with its reason, before
// the answer is taken from the stream, and neither ends the host (no
// SIGPIPE) nor leaves its std::cout failed.
TEST_F(Register, QuestionThatCannotBeShown)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    std::string rest;
    ClientStatus status;
    std::cout.flush();
    const int savedOutput = dup(STDOUT_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]); // the reader is gone
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    {
        const StandardInput input(StandardInput::Kind::Text, "org2\n");
        status = registerHost();
        EXPECT_TRUE(std::getline(std::cin, rest));
    }
    dup2(savedOutput, STDOUT_FILENO);
    close(savedOutput);
    EXPECT_TRUE(std::cout.good());
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Cannot get owner: Standard output cannot be written");
    EXPECT_EQ(rest, "org2");
    EXPECT_EQ(wire().size(), 2u); // the chain and the owners, no consumer
    const auto registerEvents = events("register");
    ASSERT_EQ(registerEvents.size(), 1u);
    EXPECT_NE(registerEvents[0].find("text='Cannot get owner: Standard output cannot be written'"),
              std::string::npos)
        << registerEvents[0];
}

// The prompt reads only the descriptor 0 the caller had when the
// registration started: once the host closed its standard input, that number
// goes to the next descriptor the process opens, e.g. a connection to the
// server, whose bytes are no answer.
TEST(OrganizationPrompt, ReadsOnlyTheCallersStandardInput)
{
    const struct {
        const char* name;
        bool openAtStart; // a pipe holding the answer is descriptor 0 as the registration starts
        bool replaced;    // another pipe holding the answer takes descriptor 0 during the call
        bool answered;
    } cases[] = {
        {"the caller's input", true, false, true},
        {"closed at the start", false, true, false},
        {"replaced during the call", true, true, false},
    };
    const auto answerPipe = [] {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], "org2\n", 5), 5);
        close(fds[1]);
        return fds[0];
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured before the registration starts, as a host's standard
        // output is there before it calls.
        ::testing::internal::CaptureStdout();
        const int saved = dup(STDIN_FILENO);
        const int first = answerPipe();
        if (c.openAtStart)
            dup2(first, STDIN_FILENO);
        else
            close(STDIN_FILENO);
        OrganizationPrompt::watchStandardStreams();
        if (c.replaced) {
            const int second = answerPipe();
            dup2(second, STDIN_FILENO);
            close(second);
        }
        std::string answer;
        I18n error;
        const bool read = OrganizationPrompt::ask("admin", {"org1", "org2"}, answer, error);
        ::testing::internal::GetCapturedStdout();
        OrganizationPrompt::forgetStandardStreams();
        dup2(saved, STDIN_FILENO);
        close(saved);
        close(first);
        std::cin.clear();
        std::clearerr(stdin);

        EXPECT_EQ(read, c.answered);
        EXPECT_EQ(answer, c.answered ? "org2" : "");
        EXPECT_EQ(error.original(), c.answered ? "" : "Standard input cannot be read");
    }
}

// What a host program may do to its standard input and around the prompt.
enum HostHabit : unsigned {
    PLAIN = 0,
    NON_BLOCKING = 1u << 0,  // makes its standard input non-blocking for an event loop
    UNSYNCED = 1u << 1,      // std::ios::sync_with_stdio(false)
    THROWING = 1u << 2,      // std::cin throws on every state but good
    SIGNAL_BEFORE = 1u << 3, // a signal without SA_RESTART while the prompt waits for the answer
    SIGNAL_INSIDE = 1u << 4, // one between the two parts of the answer
};

// Signals the host's handler saw.
std::atomic<int> g_signalsSeen{0};

extern "C" void noteSignal(int)
{
    g_signalsSeen.fetch_add(1);
}

// The habits of a host that concern its streams, for the rest of a case: a
// signal handler installed without SA_RESTART (a timer or a child watcher),
// std::cin unsynchronised from stdio and made to throw. Each case runs in a
// process of its own, so the unsynchronised streams end with it.
class HostStreams {
public:
    explicit HostStreams(unsigned habits)
    {
        if (habits & UNSYNCED)
            std::ios::sync_with_stdio(false);
        struct sigaction action {};
        action.sa_handler = noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &m_saved);
        g_signalsSeen = 0;
        if (habits & THROWING)
            std::cin.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    }
    ~HostStreams()
    {
        std::cin.clear();
        std::cin.exceptions(std::ios::goodbit);
        sigaction(SIGALRM, &m_saved, nullptr);
    }
    HostStreams(const HostStreams&) = delete;
    HostStreams& operator=(const HostStreams&) = delete;

private:
    struct sigaction m_saved {};
};

// Whether the thread is blocked reading descriptor 0 or polling: where the
// prompt waits for its answer.
bool waitsForInput(pid_t thread)
{
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first))
        return false;
    if (number == SYS_read)
        return first == "0x0";
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// Returns once the thread waits for input, or the registration ended (the
// prompt did not wait at all).
void awaitWaiting(pid_t thread, const std::atomic<bool>& ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * ms::test::TIME_SCALE);
    while (!ended && !waitsForInput(thread) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Interrupts the thread with SIGALRM once it waits for input.
void interruptWhileWaiting(pthread_t handle, pid_t thread, const std::atomic<bool>& ended)
{
    awaitWaiting(thread, ended);
    if (!ended) {
        EXPECT_EQ(pthread_kill(handle, SIGALRM), 0);
    }
}

// Waits until the reader has taken everything written so far.
void waitUntilDrained(int writer, const std::atomic<bool>& ended)
{
    int left = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * ms::test::TIME_SCALE);
    while (!ended && ioctl(writer, FIONREAD, &left) == 0 && left > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Past the read that drained it, into the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

struct LateCase {
    const char* name;
    std::chrono::milliseconds delay; // from the question to the first part of the answer
    unsigned habits;
    std::string first = "or";                // typed after the delay
    std::string second = "g2\nnext line\n"; // typed a moment later
    const char* message = nullptr;           // the failure; none: registered with org2
    const char* after = "next line";         // what the host reads next through std::cin
};

void PrintTo(const LateCase& c, std::ostream* out)
{
    *out << c.name;
}

// A front end that relays the prompt to a person through a pipe gets the
// answer through, however long the person takes: also when the host made
// its standard input non-blocking for an event loop of its own, when its
// signals interrupt the wait, when it unsynchronised std::cin from stdio,
// and when its std::cin throws. What follows the answer stays in the
// stream for the host.
class RegisterLateAnswer : public Register, public ::testing::WithParamInterface<LateCase> {};

TEST_P(RegisterLateAnswer, IsWaitedFor)
{
    const LateCase& c = GetParam();
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {"org1", "org2"}));
    const HostStreams host(c.habits);
    const auto pause = std::chrono::milliseconds(200);
    ClientStatus status;
    std::string after;
    std::chrono::steady_clock::duration took{};
    int signalsSent = 0;
    ::testing::internal::CaptureStdout();
    {
        const StandardInput input(StandardInput::Kind::Held);
        if (c.habits & NON_BLOCKING) {
            ASSERT_EQ(fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK), 0);
        }
        const pthread_t handle = pthread_self();
        const pid_t thread = gettid();
        std::atomic<bool> ended{false};
        std::thread person([&] {
            // The delay counts from the question, however long the requests
            // before it took.
            awaitWaiting(thread, ended);
            std::this_thread::sleep_for(c.delay);
            if (c.habits & SIGNAL_BEFORE) {
                interruptWhileWaiting(handle, thread, ended);
                ++signalsSent;
                std::this_thread::sleep_for(pause);
            }
            // Typed in two parts, the line's end coming last.
            EXPECT_TRUE(input.write(c.first));
            if (c.habits & SIGNAL_INSIDE) {
                waitUntilDrained(input.writer(), ended);
                interruptWhileWaiting(handle, thread, ended);
                ++signalsSent;
            }
            std::this_thread::sleep_for(pause);
            EXPECT_TRUE(input.write(c.second));
        });
        const auto start = std::chrono::steady_clock::now();
        status = registerHost();
        took = std::chrono::steady_clock::now() - start;
        ended = true;
        person.join();
        try {
            std::getline(std::cin, after);
        } catch (const std::ios_base::failure&) {
            ADD_FAILURE() << "the host's stream failed after the prompt";
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "User admin is member of following organizations: org1, org2\nOrganization: ");
    if (c.message) {
        EXPECT_EQ(status.code, ClientStatus::Error);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(wire().size(), 2u); // the chain and the owners, no consumer
    } else {
        EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
        EXPECT_EQ(wire().at(2), "POST " + api("/consumers?owner=org2"));
    }
    EXPECT_GE(took, c.delay + pause);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(g_signalsSeen.load(), signalsSent);
}

constexpr std::chrono::milliseconds LONG_WAIT{4000};
constexpr std::chrono::milliseconds SHORT_WAIT{200};
constexpr const char* TOO_LONG = "Cannot get owner: The organization typed is too long";

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterLateAnswer,
    ::testing::Values(
        LateCase{"BlockingInput", LONG_WAIT, PLAIN},
        LateCase{"NonBlockingInput", LONG_WAIT, NON_BLOCKING},
        LateCase{"SignalBeforeTheAnswer", SHORT_WAIT, SIGNAL_BEFORE},
        LateCase{"SignalInsideTheAnswer", SHORT_WAIT, SIGNAL_INSIDE},
        LateCase{"SignalsOnNonBlockingInput", SHORT_WAIT, NON_BLOCKING | SIGNAL_BEFORE | SIGNAL_INSIDE},
        LateCase{"UnsyncedBlockingInput", SHORT_WAIT, UNSYNCED | SIGNAL_BEFORE | SIGNAL_INSIDE},
        LateCase{"UnsyncedNonBlockingInput", SHORT_WAIT, UNSYNCED | NON_BLOCKING | SIGNAL_INSIDE},
        LateCase{"ThrowingStream", SHORT_WAIT, THROWING | SIGNAL_BEFORE | SIGNAL_INSIDE},
        LateCase{"ThrowingUnsyncedStream", SHORT_WAIT, THROWING | UNSYNCED | NON_BLOCKING},
        // The bound counts the whole line, however it came.
        LateCase{"TooLongInParts", SHORT_WAIT, UNSYNCED | NON_BLOCKING, std::string(3000, 'o'),
                 std::string(1096, 'o') + "x\nnext line\n", TOO_LONG, "x"},
        LateCase{"TooLongInPartsSynced", SHORT_WAIT, NON_BLOCKING | SIGNAL_INSIDE, std::string(3000, 'o'),
                 std::string(1096, 'o') + "x\nnext line\n", TOO_LONG, "x"},
        LateCase{"LongestAnswerInParts", SHORT_WAIT, UNSYNCED | NON_BLOCKING, std::string(3000, 'o'),
                 std::string(1096, 'o') + "\nnext line\n", "Cannot get owner: Not valid organization name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Register, UserWithoutOrganization)
{
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {}));
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Cannot get owner: Not valid organization name");
}

// Only objects with a text "key" name an organization; anything else in
// the reply is passed over, and a reply that is no list names none.
TEST_F(Register, OwnersReplyOfOtherShapes)
{
    const struct {
        const char* reply;
        const char* owner; // empty: no organization found
    } cases[] = {
        {R"({"key": "org1"})", ""},
        {R"([])", ""},
        // Last: it registers the host.
        {R"([{"key": 5}, null, "org2", {"displayName": "x"}, {"key": "org1"}])", "org1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(server.clearMisbehaviour());
        ASSERT_TRUE(server.clearRequests());
        Misbehaviour answer;
        answer.mode = Misbehaviour::Mode::WrongType;
        answer.path = "/owners$";
        answer.body = c.reply;
        ASSERT_TRUE(server.misbehave(answer));
        const ClientStatus status = registerHost();
        if (*c.owner) {
            EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
            EXPECT_EQ(wire().at(2), "POST " + api(std::string("/consumers?owner=") + c.owner));
        } else {
            EXPECT_EQ(status.code, ClientStatus::Error);
            EXPECT_EQ(status.message, "Cannot get owner: Not valid organization name");
            EXPECT_EQ(wire().size(), 2u);
        }
    }
}

// A server that answers the creation with 201 registers the host as well.
TEST_F(Register, CreatedAnswerCounts)
{
    const std::string dir = ms::test::makeTempDir("created");
    const std::string uuid = "c0ffee00-0000-4000-8000-0000000000aa";
    ASSERT_NO_FATAL_FAILURE(answerCreation(201, uuid, uuid, dir));

    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    EXPECT_EQ(status.details.at("uuid"), uuid);
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/key.pem"), ms::test::readText(dir + "/key.pem"));
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/cert.pem"), ms::test::readText(dir + "/cert.pem"));
}

TEST_F(Register, AlreadyRegisteredWithoutForce)
{
    placeRegisteredHost();
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "This system is already registered. Add force to options to override");
    EXPECT_TRUE(wire().empty());
    EXPECT_NE(logText().find("WARNING This system is already registered"), std::string::npos);
    EXPECT_TRUE(events("register").empty());
}

TEST_F(Register, ForceReplacesAnExistingRegistration)
{
    placeRegisteredHost();
    const ClientStatus status = registerHost({}, true);
    EXPECT_EQ(status.code, ClientStatus::Registered) << status.message;
    const std::string uuid = newConsumer(UUID);
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(status.details.at("uuid"), uuid);
    EXPECT_EQ(server.state().at("consumers").size(), 1u);

    const auto lines = wire();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "DELETE " + api("/consumers/") + UUID);
    EXPECT_EQ(lines[1], "GET /system/ca-certificate");
    EXPECT_EQ(lines[3], "POST " + api("/consumers?owner=org1"));
    EXPECT_FALSE(pathExists(ENTITLEMENT_DIR + "/AA01.pem"));
    EXPECT_EQ(events("unregister").size(), 1u);
    EXPECT_EQ(events("register").size(), 1u);
}

TEST_F(Register, ForceStopsWhenTheUnregistrationFails)
{
    placeRegisteredHost();
    Misbehaviour refuse;
    refuse.method = "DELETE";
    refuse.status = 500;
    ASSERT_TRUE(server.misbehave(refuse));
    const ClientStatus status = registerHost({}, true);
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Server response: Test error 500");
    EXPECT_EQ(wire(), (std::vector<std::string>{"DELETE " + api("/consumers/") + UUID}));
    for (const std::string& path : registrationFiles())
        EXPECT_TRUE(pathExists(path));
    EXPECT_TRUE(events("register").empty());
}

TEST_F(Register, WrongPassword)
{
    const ClientStatus status = registerHost({}, false, "wrong");
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message.rfind("Cannot get owner: Server response: Invalid username or password", 0), 0u)
        << status.message;
    EXPECT_TRUE(consumerFiles().empty());
    EXPECT_EQ(events("register").size(), 1u);
    EXPECT_FALSE(clientSendsCredentials());
}

struct ArgumentCase {
    const char* name;
    const char* user;
    const char* password;
    bool root;
    const char* message;
    const char* logged; // empty: nothing is logged
};

void PrintTo(const ArgumentCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterArguments : public Register, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(RegisterArguments, StopBeforeAnyRequest)
{
    utils::setIsRoot([root = GetParam().root] { return root; });
    const ClientStatus status = MorvekSubscription::registerClient(GetParam().user, GetParam().password, "", "", false);
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, GetParam().message);
    EXPECT_TRUE(wire().empty());
    const std::string logged = GetParam().logged;
    if (logged.empty())
        EXPECT_EQ(logText(), "");
    else
        EXPECT_NE(logText().find(logged), std::string::npos) << logText();
    EXPECT_TRUE(events("register").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterArguments,
    ::testing::Values(ArgumentCase{"EmptyUser", "", "p", true, "Empty username", ""},
                      ArgumentCase{"EmptyPassword", "u", "", true, "Empty password", ""},
                      ArgumentCase{"NotRoot", "u", "p", false, "Insufficient user privileges (use sudo)",
                                   "ERROR Insufficient user privileges (use sudo)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoAnswerCase {
    const char* name;
    const char* path;   // searched in the request path
    const char* method;
    int code;
    const char* message;
    bool registerEvent;
};

void PrintTo(const NoAnswerCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterNoAnswer : public Register, public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(RegisterNoAnswer, AtEachRequest)
{
    Misbehaviour drop;
    drop.mode = Misbehaviour::Mode::Close;
    drop.path = GetParam().path;
    drop.method = GetParam().method;
    ASSERT_TRUE(server.misbehave(drop));
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, GetParam().code);
    if (GetParam().code == ClientStatus::Registered) {
        EXPECT_EQ(status.details.count("uuid"), 1u);
        EXPECT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::Registered);
    } else {
        EXPECT_EQ(status.message, GetParam().message);
        EXPECT_TRUE(consumerFiles().empty());
    }
    EXPECT_EQ(events("register").size(), GetParam().registerEvent ? 1u : 0u);
    EXPECT_FALSE(clientSendsCredentials());
}

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterNoAnswer,
    ::testing::Values(
        NoAnswerCase{"Chain", "ca-certificate", "GET", ClientStatus::Error, "Could not download intermediate certificates",
                     false},
        NoAnswerCase{"Owners", "/owners$", "GET", ClientStatus::Error, "Cannot get owner: Failed to connect to server",
                     true},
        NoAnswerCase{"Consumer", "/consumers$", "POST", ClientStatus::Error, "Failed to connect to server", true},
        NoAnswerCase{"Repositories", "/repositories/$", "GET", ClientStatus::Registered, "", true},
        NoAnswerCase{"RepositoryCertificates", "/repositories-certificate/$", "GET", ClientStatus::Registered, "",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Register, ServerRefusesTheConsumer)
{
    Misbehaviour refuse;
    refuse.method = "POST";
    refuse.status = 400;
    ASSERT_TRUE(server.misbehave(refuse));
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message, "Server response: Test error 400");
    const auto registerEvents = events("register");
    ASSERT_EQ(registerEvents.size(), 1u);
    EXPECT_NE(registerEvents[0].find("text='Response error: Server response: Test error 400'"), std::string::npos);
}

// A chain the server cannot give never replaces the stored one.
TEST_F(Register, UnusableChainReplacesNothing)
{
    for (const char* reply : {"", "<html><body>Service unavailable</body></html>"}) {
        SCOPED_TRACE(reply);
        ms::test::writeText(INTERMEDIATE_DIR + "/intermediate-chain.pem", "stored chain\n");
        ASSERT_TRUE(server.setCaCertificate(reply));
        ASSERT_TRUE(server.clearRequests());
        const ClientStatus status = registerHost();
        EXPECT_EQ(status.code, ClientStatus::Error);
        EXPECT_EQ(status.message, "Could not download intermediate certificates");
        EXPECT_EQ(ms::test::readText(INTERMEDIATE_DIR + "/intermediate-chain.pem"), "stored chain\n");
        EXPECT_EQ(wire().size(), 1u);
    }
}

// Replies to the consumer creation that hold no usable identity: what the
// host stored before (here a stale key) stays as it was.
struct ReplyCase {
    const char* name;
    const char* message;
};

void PrintTo(const ReplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterReply : public Register, public ::testing::WithParamInterface<ReplyCase> {
protected:
    static std::string jsonText(const std::string& text) { return web::json::value::string(text).serialize(); }

    // The reply each case sends: an identity made of the parts it names.
    std::string reply()
    {
        const std::string dir = ms::test::makeTempDir("reply");
        EXPECT_TRUE(ms::test::makeConsumerCert("c0ffee00-0000-4000-8000-000000000001", OWNER, dir + "/a.crt",
                                               dir + "/a.key"));
        EXPECT_TRUE(ms::test::makeConsumerCert("c0ffee00-0000-4000-8000-000000000002", OWNER, dir + "/b.crt",
                                               dir + "/b.key"));
        EXPECT_TRUE(ms::test::keysDiffer(dir + "/a.crt", dir + "/b.key"));
        const std::string certA = jsonText(ms::test::readText(dir + "/a.crt"));
        const std::string keyA = jsonText(ms::test::readText(dir + "/a.key"));
        const std::string keyB = jsonText(ms::test::readText(dir + "/b.key"));
        const std::string uuid = R"("uuid": "c0ffee00-0000-4000-8000-000000000001", "owner": {"key": "org1"})";
        const std::string name = GetParam().name;
        if (name == "NotJson")
            return "<html><body>Bad gateway</body></html>";
        if (name == "NoIdCert")
            return "{" + uuid + "}";
        if (name == "NoUuid")
            return R"({"idCert": {"cert": )" + certA + R"(, "key": )" + keyA + "}}";
        if (name == "KeyOfAnotherCertificate")
            return "{" + uuid + R"(, "idCert": {"cert": )" + certA + R"(, "key": )" + keyB + "}}";
        if (name == "CertificateNotPem")
            return "{" + uuid + R"(, "idCert": {"cert": "MIIBxyz", "key": )" + keyA + "}}";
        if (name == "KeyMissing")
            return "{" + uuid + R"(, "idCert": {"cert": )" + certA + "}}";
        return "{}";
    }
};

TEST_P(RegisterReply, ReplacesNothingStored)
{
    ms::test::writeText(CONSUMER_DIR + "/key.pem", "stale key\n");
    Misbehaviour answer;
    answer.mode = Misbehaviour::Mode::Raw;
    answer.method = "POST";
    answer.path = "/consumers$";
    answer.status = 200;
    answer.body = reply();
    answer.contentType = "application/json";
    ASSERT_TRUE(server.misbehave(answer));

    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Error);
    EXPECT_EQ(status.message.rfind(GetParam().message, 0), 0u) << status.message;
    EXPECT_EQ(consumerFiles(), (std::vector<std::string>{"key.pem"}));
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/key.pem"), "stale key\n");
    EXPECT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::NotRegistered);
    EXPECT_EQ(events("register").size(), 1u);
    EXPECT_FALSE(pathExists(SOURCES_FILE));
    EXPECT_FALSE(clientSendsCredentials());
}

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterReply,
    ::testing::Values(
        ReplyCase{"NotJson", "The server's consumer record cannot be read: "},
        ReplyCase{"NoIdCert", "The server's consumer record cannot be used: The certificate cannot be read"},
        ReplyCase{"NoUuid", "The server's consumer record cannot be used: The consumer record has no uuid"},
        ReplyCase{"KeyOfAnotherCertificate",
                  "The server's consumer record cannot be used: The certificate does not belong to the private key"},
        ReplyCase{"CertificateNotPem", "The server's consumer record cannot be used: The certificate cannot be read"},
        ReplyCase{"KeyMissing", "The server's consumer record cannot be used: The private key cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// One of the two identity files cannot be written (a directory stands in
// its place): the registration fails and leaves no half identity.
TEST_F(Register, FailedSaveLeavesNoHalfIdentity)
{
    for (const char* blocked : {"cert.pem", "key.pem"}) {
        SCOPED_TRACE(blocked);
        fs::remove_all(CONSUMER_DIR);
        fs::create_directories(CONSUMER_DIR + "/" + blocked + "/inside");
        const ClientStatus status = registerHost();
        EXPECT_EQ(status.code, ClientStatus::Error);
        EXPECT_EQ(status.message,
                  "The server's consumer record cannot be used: The consumer certificate and key cannot be written");
        EXPECT_EQ(consumerFiles(), (std::vector<std::string>{blocked}));
        EXPECT_TRUE(fs::is_directory(CONSUMER_DIR + "/" + blocked));
    }
}

TEST_F(Register, RepositoryFailureDoesNotFailTheRegistration)
{
    Misbehaviour refuse;
    refuse.path = "/repositories/$";
    refuse.status = 500;
    ASSERT_TRUE(server.misbehave(refuse));
    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Registered);
    EXPECT_EQ(status.details.at("uuid"), newConsumer());
    EXPECT_FALSE(pathExists(SOURCES_FILE));
}

// The consumer creation's reply carries the private key; the response trace
// shows the reply without it.
TEST_F(Register, ResponseTraceHidesThePrivateKey)
{
    setenv("MS_DEBUG_PRINT_RESPONSE", "1", 1);
    ::testing::internal::CaptureStderr();
    const ClientStatus status = registerHost();
    const std::string trace = ::testing::internal::GetCapturedStderr();
    unsetenv("MS_DEBUG_PRINT_RESPONSE");
    ASSERT_EQ(status.code, ClientStatus::Registered) << status.message;

    const std::string key = ms::test::readText(CONSUMER_DIR + "/key.pem");
    const auto firstLine = key.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    const std::string keyLine = key.substr(firstLine + 1, 40);
    EXPECT_NE(trace.find("idCert"), std::string::npos);
    EXPECT_NE(trace.find("<private key hidden>"), std::string::npos);
    EXPECT_EQ(trace.find(keyLine), std::string::npos);
    EXPECT_EQ(trace.find("PRIVATE KEY"), std::string::npos);
}

// Replies whose certificate and key belong together but whose certificate
// is not the identity of the record: another uuid in its subject, or no uuid
// at all. Neither is stored, and the host is not reported registered.
struct IdentityCase {
    const char* name;
    const char* subjectUuid;
};

void PrintTo(const IdentityCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterIdentity : public Register, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(RegisterIdentity, IsNotStored)
{
    const IdentityCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        answerCreation(200, "c0ffee00-0000-4000-8000-0000000000bb", c.subjectUuid, ms::test::makeTempDir("identity")));

    const ClientStatus status = registerHost();
    EXPECT_EQ(status.code, ClientStatus::Error) << status.message << " uuid="
                                                << (status.details.count("uuid") ? status.details.at("uuid") : "");
    EXPECT_TRUE(consumerFiles().empty());
    EXPECT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::NotRegistered);
}

INSTANTIATE_TEST_SUITE_P(
    Api, RegisterIdentity,
    ::testing::Values(
        IdentityCase{"AnotherUuid", "c0ffee00-0000-4000-8000-0000000000cc"},
        IdentityCase{"NoUuid", ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
