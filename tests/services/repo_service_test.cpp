// The repository operations against the test subscription server: the
// server listing with each entry's local state, the local listings, enable,
// disable and re-enable with the sources file and the apt drop-in checked
// byte for byte, and the adding of this release's repositories.
#include "repo_fixture.h"

#include "support/apt_check.h"
#include "support/faulty_dir.h"

#include "foundation/config.h"
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "morvek-subscription/interface_candidates.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using InterfaceCandidates::Repos::Command;
using InterfaceCandidates::Repos::RepoListTypes;
using Status = InterfaceCandidates::Repos::Status;

namespace {

// HOST_B's port 8443 does not appear in its drop-in entry, which is keyed by host name alone.
// HOST_HTTP needs no entry at all.
const std::string HOST_A = "https://a.repo.test/morvek";
const std::string HOST_B = "https://b.repo.test:8443/morvek";
const std::string HOST_HTTP = "http://h.repo.test/morvek";
// apt fetches this with its https method too.
const std::string HOST_TOR = "tor+https://t.repo.test/morvek";
// apt fetches only the mirror list from m.repo.test, and the files from the
// mirrors it names: a client certificate for m.repo.test never reaches them.
const std::string HOST_MIRROR = "mirror+https://m.repo.test/mirrors.txt";
// The drop-in points apt to this certificate and key. installRepoCertificates writes placeholder
// texts at both paths.
const std::string CERT = "/etc/pki/repo/repo.crt";
const std::string KEY = "/etc/pki/repo/repo.key";

// Maps each repository name to its enable value: 1 for enabled, 0 for disabled, and -1 for a
// server repository the local sources file does not hold.
std::map<std::string, int> states(const Status& status)
{
    std::map<std::string, int> result;
    for (const auto& [name, info] : status.repos)
        result[name] = info.enable;
    return result;
}

std::string sourceLine(const std::string& uri, const std::string& suite, const std::string& name,
                       bool enabled = true, const std::string& components = "main")
{
    return std::string(enabled ? "" : "#") + "deb " + uri + " " + suite + " " + components + " # " + name;
}

class RepoService : public RepoFixture {
protected:
    // The library's sources file as the manager writes it.
    static std::string sourcesFile(const std::vector<std::string>& lines)
    {
        // Each entry is followed by a blank line: entries L1 and L2 give SOURCES_HEADER +
        // "L1\n\nL2\n\n".
        std::string text = SOURCES_HEADER;
        for (const auto& line : lines)
            text += line + "\n\n";
        return text;
    }

    void writeSources(const std::vector<std::string>& lines) const
    {
        ms::test::writeText(SOURCES, sourcesFile(lines));
    }

    void installRepoCertificates() const
    {
        // The texts are placeholders: enabling only needs the files to exist, as the
        // missing-certificate test shows.
        ms::test::writeText(CERT, "CERT");
        ms::test::writeText(KEY, "KEY");
    }
};

// --- listings --------------------------------------------------------------

TEST_F(RepoService, ServerListingCarriesEachRepositorysLocalState)
{
    // Without URIs the parser refuses this entry. It must then appear in no listing and only in
    // the log.
    web::json::value refused = repo("no-uri", HOST_A, "bookworm");
    refused.as_object().erase("URIs");
    // Two server repositories are named "on". The first, at HOST_A/on, is the one kept.
    serveRepos({repo("on", HOST_A + "/on", "bookworm"), repo("off", HOST_A + "/off", "bookworm"),
                repo("new", HOST_B, "bookworm"), refused,
                repo("on", HOST_B + "/second", "bookworm")});
    writeSources({sourceLine(HOST_A + "/on", "bookworm", "on"),
                  sourceLine(HOST_A + "/off", "bookworm", "off", false)});

    struct Case {
        RepoListTypes types;
        std::map<std::string, int> expected;
    };
    // Enabled lists the server repository missing locally (-1) together with the enabled one,
    // while Disabled shows only the entry commented out in the sources file. All gives the same
    // result as Available.
    const std::vector<Case> cases = {
        {RepoListTypes::Available, {{"on", 1}, {"off", 0}, {"new", -1}}},
        {RepoListTypes::Enabled, {{"on", 1}, {"new", -1}}},
        {RepoListTypes::Disabled, {{"off", 0}}},
        {RepoListTypes::All, {{"on", 1}, {"off", 0}, {"new", -1}}},
    };
    for (const auto& c : cases) {
        // Traces the listing kind as its number.
        SCOPED_TRACE(static_cast<int>(c.types));
        const auto status = service().reposListAvailable(c.types);
        EXPECT_EQ(status.code, 0) << status.message;
        EXPECT_EQ(status.message, "");
        EXPECT_EQ(states(status), c.expected);
    }

    // Of two server repositories of one name the first stays; the entry
    // refused by the parser is nowhere.
    const auto all = service().reposListAvailable(RepoListTypes::Available);
    ASSERT_EQ(all.repos.count("on"), 1u);
    const auto& on = all.repos.at("on");
    EXPECT_EQ(on.uri, HOST_A + "/on");
    EXPECT_EQ(on.suite, "bookworm");
    EXPECT_EQ(on.components, (std::set<std::string>{"main"}));
    // The refused entry does not show up under an empty name either.
    EXPECT_EQ(all.repos.count(""), 0u);
    EXPECT_NE(logged().find("Refused a repository of the server's list"), std::string::npos) << logged();

    // The listing is requested with the consumer certificate, for the consumer's organization.
    const auto request = lastRequest();
    EXPECT_EQ(request.path, "/api/integrations/candlepin/gateway/repositories/");
    EXPECT_EQ(request.query, "owner=org1");
    EXPECT_EQ(request.clientCN, UUID);

    // The exported kind Available is the same server listing.
    const auto exported = InterfaceCandidates::reposStatus(RepoListTypes::Available);
    EXPECT_EQ(exported.code, 0);
    EXPECT_EQ(states(exported), cases.front().expected);
    // Listings emit no repository events.
    EXPECT_TRUE(repoEvents().empty());
}

TEST_F(RepoService, LocalListingsShowTheLibrarysOwnSourcesOnly)
{
    // An entry in the system's own sources.list must not appear in the library's listings.
    ms::test::writeText("/etc/apt/sources.list", sourceLine(HOST_B, "bookworm", "user") + "\n");
    writeSources({sourceLine(HOST_A + "/on", "bookworm", "on"),
                  sourceLine(HOST_A + "/off", "bookworm", "off", false)});

    struct Case {
        RepoListTypes type;
        int code;
        std::string message;
        std::map<std::string, int> expected;
    };
    const std::vector<Case> cases = {
        {RepoListTypes::Enabled, 0, "Success", {{"on", 1}}},
        {RepoListTypes::Disabled, 0, "Success", {{"off", 0}}},
        {RepoListTypes::All, 0, "Success", {{"on", 1}, {"off", 0}}},
        {static_cast<RepoListTypes>(7), 0, "Success", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const auto status = InterfaceCandidates::reposStatus(c.type);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(states(status), c.expected);
    }
    const auto mine = service().reposList(RepoListTypes::All);
    EXPECT_EQ(mine.code, 0);
    EXPECT_EQ(states(mine), (std::map<std::string, int>{{"on", 1}, {"off", 0}}));
    // Local listings read only the sources file, so the server received no request.
    EXPECT_TRUE(server.requests().empty()) << "a local listing asked the server";

    // Without the sources file, the local listing fails with a fixed message.
    fs::remove(SOURCES);
    const auto none = InterfaceCandidates::reposStatus(RepoListTypes::All);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.message, "There are no repositories available");
    EXPECT_TRUE(none.repos.empty());
}

TEST_F(RepoService, ToReposInfoKeepsTheLastOfOneName)
{
    // Two entries share the name "twin". The second one, with options and two components, is the
    // one converted.
    const std::vector<MorvekSubscription::Repository> entries = {
        MorvekSubscription::Repository(sourceLine(HOST_A, "bookworm", "twin")),
        MorvekSubscription::Repository("deb [ arch=amd64 ] " + HOST_B + " bookworm main contrib #twin"),
        MorvekSubscription::Repository(sourceLine(HOST_A, "bookworm", "off", false)),
    };
    // The server listing keeps the first entry of a name, but this conversion keeps the last.
    const auto converted = InterfaceCandidates::toReposInfo(entries);
    ASSERT_EQ(converted.size(), 2u);
    const auto& twin = converted.at("twin");
    EXPECT_EQ(twin.uri, HOST_B);
    // "[ arch=amd64 ]" becomes option arch with the value set {amd64}. The components come as a
    // sorted set, contrib before main.
    EXPECT_EQ(twin.options, (std::map<std::string, std::set<std::string>>{{"arch", {"amd64"}}}));
    EXPECT_EQ(twin.components, (std::set<std::string>{"contrib", "main"}));
    EXPECT_EQ(twin.enable, 1);
    EXPECT_EQ(converted.at("off").enable, 0);
}

TEST_F(RepoService, ServerListingNeedsARegisteredHost)
{
    // Removing the consumer folder leaves the host unregistered, and the call fails before any
    // request is sent.
    fs::remove_all(consumerDir);
    const auto status = InterfaceCandidates::reposStatus(RepoListTypes::Available);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "The system is not registered");
    EXPECT_TRUE(server.requests().empty());
}

// Whatever the server answers, the caller gets code 1 and the log says why.
TEST_F(RepoService, UnusableRepositoryListIsAFailureNotAnException)
{
    using Mode = ms::test::Misbehaviour::Mode;
    struct Case {
        const char* name;
        Mode mode;
        std::string body;
        int status;
    };
    // The cases cover a body that does not parse, JSON of the wrong shape at each level, an error
    // status with a display message, a dropped connection and a cut-off body.
    const std::vector<Case> cases = {
        {"body that does not parse", Mode::Malformed, "", 0},
        {"a JSON string", Mode::WrongType, "", 0},
        {"an array", Mode::WrongType, R"([{"URIs": "https://x/"}])", 0},
        {"no repositories member", Mode::WrongType, R"({"repos": []})", 0},
        {"repositories not an array", Mode::WrongType, R"({"repositories": "all"})", 0},
        {"element not an object", Mode::WrongType, R"({"repositories": [1]})", 0},
        {"value array with a number", Mode::WrongType,
         R"({"repositories": [{"Types": "deb", "URIs": ["https://x/", 1], "Suites": "bookworm", "Components": "main"}]})", 0},
        {"server error", Mode::Status, R"({"displayMessage": "Candlepin is down"})", 503},
        {"no answer", Mode::Close, "", 0},
        {"cut off body", Mode::Truncated, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.clearMisbehaviour());
        ms::test::Misbehaviour rule;
        rule.mode = c.mode;
        rule.body = c.body;
        rule.status = c.status;
        // The rule applies only to the repository list request.
        rule.path = "/repositories/";
        ASSERT_TRUE(server.misbehave(rule));
        // Records the log size before the call, so only this case's lines are searched.
        const size_t before = logged().size();

        const auto listed = InterfaceCandidates::reposStatus(RepoListTypes::Available);
        EXPECT_EQ(listed.code, 1);
        EXPECT_FALSE(listed.message.empty());
        EXPECT_TRUE(listed.repos.empty());
        const std::string log = logged().substr(before);
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
        // A server error with a displayMessage reaches the caller prefixed with "Server response:
        // ".
        if (c.status == 503) {
            EXPECT_EQ(listed.message, "Server response: Candlepin is down");
        }

        // Adding repositories reads the same list, so it fails with the same message and writes no
        // sources file.
        const auto added = service().addRepos(true);
        EXPECT_EQ(added.code, 1);
        EXPECT_EQ(added.message, listed.message);
        EXPECT_FALSE(fs::exists(SOURCES));
    }
    // No case emitted a repository event.
    EXPECT_TRUE(repoEvents().empty());
}

// --- enable and disable ----------------------------------------------------

TEST_F(RepoService, EnableDisableAndReEnableKeepSourcesAndDropInInStep)
{
    installRepoCertificates();
    const std::string a1 = sourceLine(HOST_A + "/one", "bookworm", "a1");
    const std::string a2 = sourceLine(HOST_A + "/two", "bookworm", "a2");
    const std::string b = sourceLine(HOST_B, "bookworm", "b");
    // apt presents no client certificate over plain http: such an entry
    // changes the sources file alone.
    const std::string h = sourceLine(HOST_HTTP, "bookworm", "h");
    // A wrapped https method presents the https host's certificate; the
    // mirror method is enabled as plain http is, without a drop-in entry.
    const std::string t = sourceLine(HOST_TOR, "bookworm", "t");
    const std::string m = sourceLine(HOST_MIRROR, "bookworm", "m");
    // Turns an entry into its disabled form by prefixing '#'.
    const auto off = [](const std::string& line) { return "#" + line; };
    // All six entries start disabled, and there is no drop-in file yet.
    writeSources({off(a1), off(a2), off(b), off(h), off(t), off(m)});

    struct Step {
        const char* name;
        Command command;
        std::string repo;
        std::string message;
        std::vector<std::string> sources;
        std::string dropIn; // without its header; "-" for no file
    };
    // Each host block in the drop-in is followed by a blank line. b.repo.test appears without
    // HOST_B's port.
    const std::string hostA = dropInHost("a.repo.test", CERT, KEY) + "\n";
    const std::string hostB = dropInHost("b.repo.test", CERT, KEY) + "\n";
    const std::string hostT = dropInHost("t.repo.test", CERT, KEY) + "\n";
    // The steps run in order on one shared state, each expecting both whole files afterwards.
    // Repeating an enable or disable succeeds and changes nothing. A host's block goes only when
    // no enabled https entry on that host remains, and once the last block goes the drop-in keeps
    // just its header.
    const std::vector<Step> steps = {
        {"enable a1", Command::Enable, "a1", "Enabled repository a1", {a1, off(a2), off(b), off(h), off(t), off(m)},
         hostA},
        // A second repository on a host that is entered already.
        {"enable a2", Command::Enable, "a2", "Enabled repository a2", {a1, a2, off(b), off(h), off(t), off(m)}, hostA},
        {"enable b", Command::Enable, "b", "Enabled repository b", {a1, a2, b, off(h), off(t), off(m)}, hostA + hostB},
        {"enable b again", Command::Enable, "b", "Enabled repository b", {a1, a2, b, off(h), off(t), off(m)},
         hostA + hostB},
        {"enable http h", Command::Enable, "h", "Enabled repository h", {a1, a2, b, h, off(t), off(m)}, hostA + hostB},
        {"enable tor+https t", Command::Enable, "t", "Enabled repository t", {a1, a2, b, h, t, off(m)},
         hostA + hostB + hostT},
        {"enable mirror+https m", Command::Enable, "m", "Enabled repository m", {a1, a2, b, h, t, m},
         hostA + hostB + hostT},
        {"disable tor+https t", Command::Disable, "t", "Disabled repository t", {a1, a2, b, h, off(t), m},
         hostA + hostB},
        {"disable mirror+https m", Command::Disable, "m", "Disabled repository m", {a1, a2, b, h, off(t), off(m)},
         hostA + hostB},
        // a2 still needs the host a1 shared with it.
        {"disable a1", Command::Disable, "a1", "Disabled repository a1", {off(a1), a2, b, h, off(t), off(m)},
         hostA + hostB},
        {"disable a2", Command::Disable, "a2", "Disabled repository a2", {off(a1), off(a2), b, h, off(t), off(m)},
         hostB},
        {"disable a2 again", Command::Disable, "a2", "Disabled repository a2",
         {off(a1), off(a2), b, h, off(t), off(m)}, hostB},
        {"disable b", Command::Disable, "b", "Disabled repository b", {off(a1), off(a2), off(b), h, off(t), off(m)},
         ""},
        {"disable http h", Command::Disable, "h", "Disabled repository h",
         {off(a1), off(a2), off(b), off(h), off(t), off(m)}, ""},
        {"re-enable a2", Command::Enable, "a2", "Enabled repository a2", {off(a1), a2, off(b), off(h), off(t), off(m)},
         hostA},
        {"re-enable http h", Command::Enable, "h", "Enabled repository h", {off(a1), a2, off(b), h, off(t), off(m)},
         hostA},
    };
    std::vector<std::string> expectedEvents;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Records the log size, so an ERROR from an earlier step is not counted against this one.
        const size_t logBefore = logged().size();
        const auto status = InterfaceCandidates::reposCommand(step.repo, step.command);
        EXPECT_EQ(status.code, 0) << status.message;
        EXPECT_EQ(logged().find("ERROR", logBefore), std::string::npos) << logged().substr(logBefore);
        EXPECT_EQ(status.message, step.message);
        // The record names the repository with an empty entry, whatever happened.
        ASSERT_EQ(status.repos.size(), 1u);
        const auto& info = status.repos.at(step.repo);
        EXPECT_EQ(info.enable, 0);
        EXPECT_TRUE(info.uri.empty());
        EXPECT_EQ(ms::test::readText(SOURCES), sourcesFile(step.sources));
        // An empty expected block still requires the file to exist, holding only its header.
        EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + step.dropIn);
        expectedEvents.push_back(event(step.repo, step.message));
    }
    // One event per command, in order.
    EXPECT_EQ(waitForEvents(steps.size()), expectedEvents);
}

TEST_F(RepoService, AnyCommandOtherThanEnableDisables)
{
    installRepoCertificates();
    writeSources({sourceLine(HOST_A, "bookworm", "a")});
    // Command value 7 is not an enumerator, and it is handled as Disable.
    const auto status = InterfaceCandidates::reposCommand("a", static_cast<Command>(7));
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "Disabled repository a");
    EXPECT_EQ(ms::test::readText(SOURCES), sourcesFile({sourceLine(HOST_A, "bookworm", "a", false)}));
}

TEST_F(RepoService, EnableAndDisableRefusals)
{
    writeSources({sourceLine(HOST_A, "bookworm", "a", false)});
    const std::string before = ms::test::readText(SOURCES);

    // An unknown name fails, and the record still holds that name.
    const auto unknown = service().enableRepo("nope");
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.message, "\u0421an't find a repository with the name nope");
    EXPECT_EQ(unknown.repos.count("nope"), 1u);
    EXPECT_EQ(service().disableRepo("nope").message, unknown.message);

    // With the root check failing, enable, disable and add all refuse before touching a file or
    // the server. Root is restored afterwards.
    utils::setIsRoot([] { return false; });
    for (const auto& status : {service().enableRepo("a"), service().disableRepo("a"), service().addRepos(true)}) {
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");
    }
    utils::setIsRoot([] { return true; });
    // The refusals left the sources file, the drop-in, the server and the event log untouched.
    EXPECT_EQ(ms::test::readText(SOURCES), before);
    EXPECT_FALSE(fs::exists(DROP_IN));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(repoEvents().empty());
}

// Without the client certificate apt could not reach the repository: the
// entry is switched on but the caller hears that something is missing.
TEST_F(RepoService, EnableWithoutCertificateOrKeyReportsWhatIsMissing)
{
    struct Case {
        const char* name;
        std::string uri;
        std::vector<std::string> files;
        int code;
        std::string message;
        size_t errors;
    };
    // With both files missing, two errors are logged and the message names the key. For http and
    // mirror+https entries nothing is looked for, and the enable succeeds.
    const std::vector<Case> cases = {
        {"both missing", HOST_A, {}, 1, "Cannot find the repo key", 2},
        {"key missing", HOST_A, {CERT}, 1, "Cannot find the repo key", 1},
        {"certificate missing", HOST_A, {KEY}, 1, "Cannot find the repo certificate", 1},
        // Over plain http apt presents no certificate: none is looked for.
        {"http needs neither", HOST_HTTP, {}, 0, "Enabled repository a", 0},
        // Nor one of the library's to the mirrors a mirror list names.
        {"mirror+https needs neither", HOST_MIRROR, {}, 0, "Enabled repository a", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSources({sourceLine(c.uri, "bookworm", "a", false)});
        // Rebuilds the certificate folder for each case, so only this case's files exist.
        fs::remove_all(REPO_DIR);
        fs::create_directories(REPO_DIR);
        for (const auto& file : c.files)
            ms::test::writeText(file, "x");
        const size_t before = logged().size();

        const auto status = service().enableRepo("a");

        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        const std::string log = logged().substr(before);
        // Counts the ERROR lines in this case's part of the log.
        size_t errors = 0;
        for (auto at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1))
            ++errors;
        EXPECT_EQ(errors, c.errors) << log;
        // The log never mentions the apt configuration, so no drop-in step was tried.
        EXPECT_EQ(log.find("apt configuration"), std::string::npos) << log;
        // The entry is enabled even when the call reports a missing file.
        EXPECT_EQ(ms::test::readText(SOURCES), sourcesFile({sourceLine(c.uri, "bookworm", "a")}));
        EXPECT_FALSE(fs::exists(DROP_IN));
        // The event carries the same message as the record.
        EXPECT_FALSE(waitForEvent("a", c.message).empty());
    }
}

// Whatever the drop-in refuses or cannot write is a failed enable.
TEST_F(RepoService, DropInRefusalIsAFailedEnable)
{
    struct Case {
        const char* name;
        std::string uri;
        std::string certDir;
    };
    // One case has a double quote in the certificate path; the other has a host containing ';',
    // which a host name cannot hold.
    const std::vector<Case> cases = {
        {"certificate path with a quote", HOST_A, "/etc/pki/re\"po"},
        {"host apt cannot be given a certificate for", "https://a.repo.test;evil/x", "/etc/pki/repo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSources({sourceLine(c.uri, "bookworm", "a", false)});
        // The drop-in takes the certificate folder from the config singleton, so the quoted folder
        // name ends up in the path it would write.
        Singleton<Config>::instance()->setRepoCertDir(c.certDir);
        fs::create_directories(c.certDir);
        ms::test::writeText(c.certDir + "/repo.crt", "CERT");
        ms::test::writeText(c.certDir + "/repo.key", "KEY");

        const auto status = service().enableRepo("a");

        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(status.message, "Cannot enter repository a into the apt configuration");
        // A refused drop-in leaves no drop-in file at all.
        EXPECT_FALSE(fs::exists(DROP_IN));
        EXPECT_FALSE(waitForEvent("a", status.message).empty());
    }
}

TEST_F(RepoService, FailedDropInWriteIsAFailedEnableAndDisable)
{
    installRepoCertificates();
    writeSources({sourceLine(HOST_A, "bookworm", "a", false), sourceLine(HOST_B, "bookworm", "b", false)});
    // b is enabled first, so the drop-in holds b's block before its folder becomes read-only.
    ASSERT_EQ(service().enableRepo("b").code, 0);
    const std::string dropIn = ms::test::readText(DROP_IN);
    // With apt.conf.d read-only, the drop-in can neither gain a's block nor lose b's.
    ASSERT_EQ(ms::test::runCommand("mount -o remount,ro /etc/apt/apt.conf.d"), 0);

    const auto enabled = service().enableRepo("a");
    const auto disabled = service().disableRepo("b");

    // Makes the folder writable again before the checks, so later tests find it writable.
    ASSERT_EQ(ms::test::runCommand("mount -o remount,rw /etc/apt/apt.conf.d"), 0);
    EXPECT_EQ(enabled.code, 1);
    EXPECT_EQ(enabled.message, "Cannot enter repository a into the apt configuration");
    EXPECT_EQ(disabled.code, 1);
    EXPECT_EQ(disabled.message, "Cannot remove repository b from the apt configuration");
    // The drop-in keeps b's block byte for byte.
    EXPECT_EQ(ms::test::readText(DROP_IN), dropIn);
}

TEST_F(RepoService, FailedSourcesWriteIsAFailedEnableAndDisable)
{
    installRepoCertificates();
    writeSources({sourceLine(HOST_A, "bookworm", "a", false), sourceLine(HOST_B, "bookworm", "b")});
    const std::string before = ms::test::readText(SOURCES);
    // The folder cannot take the new file that would replace the old one
    // (root passes permission bits, a read-only mount stops it).
    ASSERT_EQ(ms::test::runCommand("mount -o remount,ro /etc/apt/sources.list.d"), 0);

    const auto enabled = service().enableRepo("a");
    const auto disabled = service().disableRepo("b");

    ASSERT_EQ(ms::test::runCommand("mount -o remount,rw /etc/apt/sources.list.d"), 0);
    EXPECT_EQ(enabled.code, 1);
    EXPECT_EQ(enabled.message, "Could not enable repository a");
    EXPECT_EQ(disabled.code, 1);
    EXPECT_EQ(disabled.message, "Could not disable repository b");
    EXPECT_EQ(ms::test::readText(SOURCES), before);
    // The failed enable wrote no drop-in either.
    EXPECT_FALSE(fs::exists(DROP_IN));
}

// The sources file and the drop-in change together. A folder that is full
// or read-only at either write, or a drop-in that cannot be replaced once
// the sources file has been, leaves all the old files (and the record
// says the call failed) or all the new ones, byte for byte with modes and
// owners.
TEST_F(RepoService, EnableAndDisableChangeBothAptFilesOrNeither)
{
    installRepoCertificates();
    // The two folders holding the library's sources file and its drop-in, which are the folders
    // the faults are applied to.
    const std::string sourcesDir = fs::path(SOURCES).parent_path();
    const std::string dropInDir = fs::path(DROP_IN).parent_path();
    enum class Fault { ReadOnly, Full, OnePageFree, DropInPinned };
    struct Case {
        Command command;
        std::string repo;
        std::string dir;
        Fault fault;
        bool changes; // the whole new state, else the whole old one
    };
    std::vector<Case> cases;
    // For enable a and disable b, each folder gets read-only, full and one-page-free faults,
    // followed by the pinned drop-in. That gives 2 × (2 × 3 + 1) = 14 cases, and only one page
    // free still lets the small files through.
    for (const auto& [command, repo] : {std::pair{Command::Enable, "a"}, std::pair{Command::Disable, "b"}}) {
        for (const auto& dir : {sourcesDir, dropInDir}) {
            cases.push_back({command, repo, dir, Fault::ReadOnly, false});
            cases.push_back({command, repo, dir, Fault::Full, false});
            cases.push_back({command, repo, dir, Fault::OnePageFree, true});
        }
        cases.push_back({command, repo, dropInDir, Fault::DropInPinned, false});
    }
    const char* const faultNames[] = {"read-only", "full", "one page free", "drop-in pinned by a mount"};

    // Merges both folders into one snapshot, prefixing each path with its folder so that equal
    // names in the two cannot collide.
    const auto aptFiles = [&] {
        ms::test::TreeSnapshot all;
        for (const auto& dir : {sourcesDir, dropInDir})
            for (const auto& [path, entry] : ms::test::snapshotTree(dir))
                all[dir + "/" + path] = entry;
        return all;
    };
    // a (off) and b (on) are on two hosts; the drop-in holds b's.
    const auto lay = [&] {
        writeSources({sourceLine(HOST_A, "bookworm", "a", false), sourceLine(HOST_B, "bookworm", "b")});
        ms::test::writeText(DROP_IN, DROP_IN_HEADER + dropInHost("b.repo.test", CERT, KEY) + "\n");
    };

    for (const auto& c : cases) {
        const std::string name = std::string(c.command == Command::Enable ? "enable " : "disable ") + c.repo + " in " +
                                 c.dir + ", " + faultNames[static_cast<int>(c.fault)];
        SCOPED_TRACE(name);
        // Runs the command once without a fault to record the whole new state, then lays the old
        // state again.
        lay();
        ASSERT_EQ(InterfaceCandidates::reposCommand(c.repo, c.command).code, 0);
        const auto changed = aptFiles();
        lay();

        std::optional<ms::test::FaultyDir> faulty;
        if (c.fault != Fault::DropInPinned) {
            // The last argument is 0 only for Full. ReadOnly passes 1, but its second argument
            // already stops every write.
            faulty.emplace(
                ms::test::FaultyDir::failing(c.dir, c.fault == Fault::ReadOnly, c.fault == Fault::Full ? 0 : 1));
            ASSERT_TRUE(faulty->mounted());
        } else {
            // Bind-mounts the drop-in onto itself, making it a mount point that rename cannot
            // replace, so only the drop-in's replacement fails.
            ASSERT_EQ(ms::test::runCommand(std::string("mount --bind ") + DROP_IN + " " + DROP_IN), 0);
        }
        // Takes the old state as it looks with the fault in place, to compare against after a
        // failed call.
        const auto unchanged = aptFiles();

        const auto status = InterfaceCandidates::reposCommand(c.repo, c.command);
        // Takes the snapshot before the fault is lifted, so it shows what the call left behind.
        const auto after = aptFiles();

        // Lifts the fault before the checks, so the next case starts on normal folders.
        faulty.reset();
        if (c.fault == Fault::DropInPinned) {
            ASSERT_EQ(ms::test::runCommand(std::string("umount ") + DROP_IN), 0);
        }
        if (c.changes) {
            EXPECT_EQ(status.code, 0) << status.message;
            EXPECT_EQ(ms::test::describeDifference(changed, after), "");
        } else {
            EXPECT_EQ(status.code, 1) << status.message;
            EXPECT_FALSE(status.message.empty());
            EXPECT_EQ(ms::test::describeDifference(unchanged, after), "");
        }
    }
}

// The order in which files are renamed into the two apt folders, as
// inotify reports it: the names of the library's two apt files only.
class AptRenames {
public:
    // Opens the queue non-blocking, so reading it when empty returns at once instead of waiting.
    AptRenames(const std::string& sourcesDir, const std::string& dropInDir)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // A failed watch stores its folder under descriptor -1, which is what watching() checks
        // for.
        m_dirs[inotify_add_watch(m_fd, sourcesDir.c_str(), IN_MOVED_TO)] = sourcesDir;
        m_dirs[inotify_add_watch(m_fd, dropInDir.c_str(), IN_MOVED_TO)] = dropInDir;
    }
    ~AptRenames() { close(m_fd); }
    AptRenames(const AptRenames&) = delete;
    AptRenames& operator=(const AptRenames&) = delete;

    bool watching() const { return m_fd >= 0 && m_dirs.count(-1) == 0; }

    // The targets renamed into place since the last call, in order.
    std::vector<std::string> taken(const std::set<std::string>& targets)
    {
        std::vector<std::string> order;
        alignas(inotify_event) char buffer[64 * 1024];
        // Reads until the queue is drained; the non-blocking read then returns -1, which ends the
        // loop.
        for (ssize_t got; (got = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Events carry names relative to the watched folder. An event without a name maps
                // to the folder followed by a slash.
                const std::string path = m_dirs[event->wd] + "/" + (event->len > 0 ? event->name : "");
                if (targets.count(path) != 0)
                    order.push_back(path);
                // Each event is the fixed header followed by len bytes of name, so the next event
                // starts after both.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return order;
    }

private:
    int m_fd;
    // Maps each watch descriptor to the folder it watches.
    std::map<int, std::string> m_dirs;
};

// Between the two renames apt may run. Enabling puts the host's client
// certificate in place before the entry that needs it; disabling takes
// the entry away before its host's certificate.
TEST_F(RepoService, EnableRenamesTheDropInFirstDisableTheSourcesFirst)
{
    installRepoCertificates();
    writeSources({sourceLine(HOST_A, "bookworm", "a", false)});
    // The watcher starts before the first command. Each case then reads only the renames queued
    // since the previous read.
    AptRenames renames(fs::path(SOURCES).parent_path(), fs::path(DROP_IN).parent_path());
    ASSERT_TRUE(renames.watching());

    struct Case {
        Command command;
        std::vector<std::string> order;
    };
    // Enable renames the drop-in into place before the sources file, and disable renames the
    // sources file first.
    const std::vector<Case> cases = {
        {Command::Enable, {DROP_IN, SOURCES}},
        {Command::Disable, {SOURCES, DROP_IN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command == Command::Enable ? "enable" : "disable");
        const auto status = InterfaceCandidates::reposCommand("a", c.command);
        EXPECT_EQ(status.code, 0) << status.message;
        // Only renames onto the two library files count, so renames of other names in these
        // folders are ignored.
        EXPECT_EQ(renames.taken({SOURCES, DROP_IN}), c.order);
    }
}

// Another apt file already gives apt a client certificate for the host: apt
// reaches the repository with that one, so enabling and adding succeed
// without a drop-in entry, and the other file stays as it is.
TEST_F(RepoService, HostThatAnotherAptFileConfiguresIsEnabledWithItsCertificate)
{
    installRepoCertificates();
    const std::string admin = "/etc/apt/apt.conf.d/50-admin.conf";
    const std::string adminText = "Acquire::https::a.repo.test::SslCert \"/root/admin.crt\";\n"
                                  "Acquire::https::a.repo.test::SslKey \"/root/admin.key\";\n";
    // Another apt file already gives a.repo.test a certificate and key.
    ms::test::writeText(admin, adminText);
    writeSources({sourceLine(HOST_A, "bookworm", "a", false), sourceLine(HOST_B, "bookworm", "b", false)});

    const auto enabled = service().enableRepo("a");
    EXPECT_EQ(enabled.code, 0) << enabled.message;
    EXPECT_EQ(enabled.message, "Enabled repository a");
    EXPECT_EQ(ms::test::readText(SOURCES),
              sourcesFile({sourceLine(HOST_A, "bookworm", "a"), sourceLine(HOST_B, "bookworm", "b", false)}));
    // Enabling a writes no drop-in, since another file already configures that host.
    EXPECT_FALSE(fs::exists(DROP_IN));
    EXPECT_FALSE(waitForEvent("a", "Enabled repository a").empty());

    // The drop-in is still written for a host no other file configures.
    ASSERT_EQ(service().enableRepo("b").code, 0);
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + dropInHost("b.repo.test", CERT, KEY) + "\n");

    const auto disabled = service().disableRepo("a");
    EXPECT_EQ(disabled.code, 0) << disabled.message;
    EXPECT_EQ(disabled.message, "Disabled repository a");

    serveRepos({repo("a", HOST_A, "bookworm")});
    // Adding a's repository again succeeds, and the drop-in still holds only b's block.
    const auto added = service().addRepos(true);
    EXPECT_EQ(added.code, 0) << added.message;
    EXPECT_EQ(added.message, "Successfully added repositories");

    EXPECT_EQ(logged().find("ERROR"), std::string::npos) << logged();
    // The other file stays byte for byte.
    EXPECT_EQ(ms::test::readText(admin), adminText);
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + dropInHost("b.repo.test", CERT, KEY) + "\n");
}

// An empty value in another apt file gives apt no certificate (its https
// method skips empty values): enabling enters the host into the drop-in,
// and apt then finds the drop-in's certificate and key for it.
TEST_F(RepoService, EmptyCertificateInAnotherAptFileIsNone)
{
    installRepoCertificates();
    // An SslCert set to an empty string counts as no certificate for the host.
    ms::test::writeText("/etc/apt/apt.conf.d/50-admin.conf", "Acquire::https::a.repo.test::SslCert \"\";\n");
    writeSources({sourceLine(HOST_A, "bookworm", "a", false)});

    const auto enabled = service().enableRepo("a");

    EXPECT_EQ(enabled.code, 0) << enabled.message;
    EXPECT_EQ(enabled.message, "Enabled repository a");
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + dropInHost("a.repo.test", CERT, KEY) + "\n");
    std::string found;
    // env -u APT_CONFIG makes apt-config read the system configuration rather than a file named in
    // the environment. The shell command prints C and K as shell assignments.
    ASSERT_EQ(ms::test::runCommand("env -u APT_CONFIG apt-config shell C Acquire::https::a.repo.test::SslCert "
                                   "K Acquire::https::a.repo.test::SslKey",
                                   &found),
              0)
        << found;
    // apt resolves the host's certificate and key to the drop-in's paths.
    EXPECT_EQ(found, "C='" + CERT + "'\nK='" + KEY + "'\n");
}

// --- adding the release's repositories ---------------------------------------

TEST_F(RepoService, AddingReplacesTheSourcesWithThisReleasesRepositories)
{
    // The old entry is replaced, not kept beside the new ones.
    writeSources({sourceLine("https://old.repo.test/x", "bookworm", "old")});
    web::json::value refused = repo("broken", HOST_A, "bookworm");
    // Without Components, this entry is refused.
    refused.as_object().erase("Components");
    // An http repository takes its sources entry alone.
    serveRepos({repo("a1", HOST_A + "/one", "bookworm"), repo("old-release", HOST_A + "/old", "bullseye"),
                repo("a2", HOST_A + "/two", "bookworm"), repo("B", HOST_B, "Bookworm"), refused,
                repo("b", HOST_B, "bookworm", "main contrib"), repo("h", HOST_HTTP, "bookworm")});

    const auto status = service().addRepos(true);

    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(status.message, "Successfully added repositories");
    EXPECT_EQ(states(status), (std::map<std::string, int>{{"a1", 1}, {"a2", 1}, {"b", 1}, {"h", 1}}));
    EXPECT_EQ(ms::test::readText(SOURCES),
              sourcesFile({sourceLine(HOST_A + "/one", "bookworm", "a1"),
                           sourceLine(HOST_A + "/two", "bookworm", "a2"),
                           sourceLine(HOST_B, "bookworm", "b", true, "contrib main"),
                           sourceLine(HOST_HTTP, "bookworm", "h")}));
    // The certificate download ran as part of adding.
    EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"repo.crt", "repo.key"}));
    // There is one block per host: a1 and a2 share a.repo.test, and the http entry gets none.
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + dropInHost("a.repo.test", CERT, KEY) + "\n" +
                                               dropInHost("b.repo.test", CERT, KEY) + "\n");
    EXPECT_EQ(logged().find("ERROR"), std::string::npos) << logged();
    for (const char* name : {"a1", "a2", "b", "h"})
        EXPECT_FALSE(waitForEvent(name, status.message).empty()) << name;
    // There is one event per added repository, four in all.
    EXPECT_EQ(repoEvents().size(), 4u);

    // A second registration on the same host: the same hosts are no failure.
    const auto again = service().addRepos(true);
    EXPECT_EQ(again.code, 0) << again.message;
    EXPECT_EQ(again.message, "Successfully added repositories");
}

TEST_F(RepoService, AddingWithoutMatchingRepositoriesStillFetchesTheCertificates)
{
    // Only a bullseye repository is served, so none matches the release.
    serveRepos({repo("old-release", HOST_A, "bullseye")});

    const auto status = service().addRepos(true);

    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(status.message, "Successfully added repositories");
    EXPECT_TRUE(status.repos.empty());
    // With nothing to add, no sources file is written, yet the certificates are still fetched.
    EXPECT_FALSE(fs::exists(SOURCES));
    EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"repo.crt", "repo.key"}));
    EXPECT_NE(logged().find("INFO Successfully added repositories"), std::string::npos) << logged();
    EXPECT_TRUE(repoEvents().empty());
}

TEST_F(RepoService, AddingWithAFailedCertificateDownloadKeepsTheSourcesAndSkipsApt)
{
    serveRepos({repo("a", HOST_A, "bookworm")});
    ms::test::Misbehaviour rule;
    rule.status = 404;
    rule.body = R"({"displayMessage": "No archive"})";
    // Only the certificate download fails.
    rule.path = "repositories-certificate";
    ASSERT_TRUE(server.misbehave(rule));

    const auto status = service().addRepos(true);

    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Server response: No archive");
    // The sources entry was written before the download and it stays; no drop-in is written and no
    // events follow the failure.
    EXPECT_EQ(ms::test::readText(SOURCES), sourcesFile({sourceLine(HOST_A, "bookworm", "a")}));
    EXPECT_FALSE(fs::exists(DROP_IN));
    EXPECT_TRUE(repoEvents().empty());
}

TEST_F(RepoService, AddingReportsEntriesTheSourcesOrTheDropInRefused)
{
    // apt would refuse a one-line entry with a double quote, and the drop-in
    // a host with a character outside a host name. A name from the server
    // never adds a line of its own to the sources file.
    serveRepos({repo("good", HOST_A, "bookworm"), repo("quoted", HOST_B + "/a\"b", "bookworm"),
                repo("bad-host", "https://a.repo.test;x/y", "bookworm"),
                repo("evil\ndeb https://attacker.test/ bookworm main", HOST_A + "/evil", "bookworm")});

    const auto status = service().addRepos(true);

    // One refused entry turns the whole call into code 1 with a generic message. good and bad-host
    // are in the record, while quoted is not.
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.message, "Repositories added with errors, please check the log");
    EXPECT_EQ(status.repos.count("good"), 1u);
    EXPECT_EQ(status.repos.count("bad-host"), 1u);
    EXPECT_EQ(status.repos.count("quoted"), 0u);
    const std::string sources = ms::test::readText(SOURCES);
    // The name containing a newline must not start a line of its own in the sources file.
    EXPECT_EQ(sources.find("\ndeb https://attacker.test/"), std::string::npos) << sources;
    // The entry with a double quote is left out of the sources file entirely.
    EXPECT_EQ(sources.find(HOST_B), std::string::npos) << sources;
    // apt itself accepts the written sources file.
    EXPECT_APT_ACCEPTS(SOURCES);
    // Hosts are entered for every repository of the release, also those
    // whose entry the sources file could not take.
    EXPECT_EQ(ms::test::readText(DROP_IN), DROP_IN_HEADER + dropInHost("a.repo.test", CERT, KEY) + "\n" +
                                               dropInHost("b.repo.test", CERT, KEY) + "\n");
    EXPECT_FALSE(waitForEvent("good", status.message).empty());
}

// --- the release code name -----------------------------------------------------

TEST_F(RepoService, ReleaseCodeNameFromOsRelease)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Only double quotes are stripped, and a lone one leaves an empty value. A later line
    // overrides an earlier one. The value runs from the first '=' to the end of the line without
    // trimming, and no VERSION_CODENAME gives an empty name.
    const std::vector<Case> cases = {
        {"unquoted", "ID=debian\nVERSION_CODENAME=bookworm\n", "bookworm"},
        {"quoted", "VERSION_CODENAME=\"bookworm\"\n", "bookworm"},
        {"single quotes stay", "VERSION_CODENAME='bookworm'\n", "'bookworm'"},
        {"one double quote", "VERSION_CODENAME=\"\n", ""},
        {"later line wins", "VERSION_CODENAME=bullseye\nVERSION_CODENAME=bookworm\n", "bookworm"},
        {"value with =", "VERSION_CODENAME=a=b\n", "a=b"},
        {"no trimming", "VERSION_CODENAME= bookworm\n", " bookworm"},
        {"missing", "ID=debian\nnot a pair\n", ""},
    };
    const std::string path = ms::test::makeTempDir("os-release") + "/os-release";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ms::test::writeText(path, c.text);
        EXPECT_EQ(MorvekSubscription::RepoService::releaseCodeName(path), c.expected);
    }
    // A missing file gives an empty name.
    EXPECT_EQ(MorvekSubscription::RepoService::releaseCodeName(path + ".missing"), "");
    // Without a path, the host's os-release is read, and here it names bookworm.
    EXPECT_EQ(MorvekSubscription::RepoService::releaseCodeName(), "bookworm");
}

} // namespace
