/*
 * Shared setup and helpers for the repository tests. SetUp skips any test run outside the sandbox;
 * otherwise it creates the certificate directory, makes every root check succeed, switches logging
 * to syslog and starts capturing the log, which TearDown releases. The helpers build repository
 * objects for the test server, list folder contents, produce the apt drop-in text expected for a
 * host, and collect repository events from syslog, polling for up to about two seconds when they
 * arrive late.
 */
#include "repo_fixture.h"

#include "api/morvek_license.h"
#include "foundation/logger.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "support/sandbox.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

void RepoFixture::SetUp()
{
    // The skip comes before the base SetUp, so nothing is set up or written outside the sandbox.
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "writes the library's apt and certificate folders; runs only in the sandbox";
    ClientTest::SetUp();
    if (HasFatalFailure())
        return;
    fs::create_directories(REPO_DIR);
    // Replaces the root check so that operations which refuse non-root callers run in the test. A
    // test can set it back to false.
    utils::setIsRoot([] { return true; });
    Logger::m_isSyslog = true;
    m_log = std::make_unique<LogCapture>();
}

void RepoFixture::TearDown()
{
    m_log.reset();
}

MorvekSubscription::RepoService RepoFixture::service() const
{
    // Builds a new service over the license singleton's client on each call, so it reads the
    // folders as they are at that moment.
    return MorvekSubscription::RepoService(Singleton<MorvekSubscription::MorvekLicense>::instance()->client());
}

web::json::value RepoFixture::repo(const std::string& name, const std::string& uri, const std::string& suite,
                                   const std::string& components)
{
    web::json::value object = web::json::value::object();
    object["Types"] = web::json::value::string("deb");
    object["URIs"] = web::json::value::string(uri);
    object["Suites"] = web::json::value::string(suite);
    object["Components"] = web::json::value::string(components);
    object["X-Repolib-Name"] = web::json::value::string(name);
    return object;
}

void RepoFixture::serveRepos(const std::vector<web::json::value>& repositories)
{
    web::json::value list = web::json::value::array();
    // Copies the entries by index, growing the JSON array one element at a time.
    for (size_t i = 0; i < repositories.size(); ++i)
        list[i] = repositories[i];
    web::json::value reply = web::json::value::object();
    reply["repositories"] = list;
    ASSERT_TRUE(server.setRepositories(OWNER, reply));
}

std::set<std::string> RepoFixture::filesIn(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code error;
    // An error, such as a missing folder, ends the loop and returns the names found so far; a
    // missing folder gives an empty set.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

std::set<std::string> RepoFixture::tempEntries()
{
    const char* tmp = std::getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset.
    return filesIn(tmp ? tmp : "/tmp");
}

std::string RepoFixture::dropInHost(const std::string& host, const std::string& cert, const std::string& key)
{
    // For host "a.repo.test" this gives three lines, each starting with
    // Acquire::https::a.repo.test::, that set SslCert, SslKey and Verify-Peer "true".
    const std::string base = "Acquire::https::" + host + "::";
    return base + "SslCert \"" + cert + "\";\n" + base + "SslKey \"" + key + "\";\n" + base +
           "Verify-Peer \"true\";\n";
}

std::vector<std::string> RepoFixture::repoEvents()
{
    std::vector<std::string> events;
    for (const auto& line : ms::test::syslogLines()) {
        // Keeps the text from the event marker on, so the syslog prefix stays out of comparisons.
        const auto start = line.find("type=SUBSCRIPTION action='repo'");
        if (start != std::string::npos)
            events.push_back(line.substr(start));
    }
    return events;
}

std::string RepoFixture::event(const std::string& name, const std::string& text)
{
    return "type=SUBSCRIPTION action='repo' repo_id='" + name + "' text='" + text + "'";
}

std::vector<std::string> RepoFixture::waitForEvents(size_t count)
{
    auto events = repoEvents();
    // Polls up to 200 times, 10 ms apart, for about two seconds in all, and stops early once count
    // events are present. A shorter list is returned on timeout.
    for (int i = 0; i < 200 && events.size() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events = repoEvents();
    }
    return events;
}

std::string RepoFixture::waitForEvent(const std::string& name, const std::string& text)
{
    const std::string wanted = event(name, text);
    for (int i = 0; i < 200; ++i) {
        for (const auto& event : repoEvents()) {
            if (event == wanted)
                return event;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty string means the event did not appear within about two seconds.
    return {};
}
