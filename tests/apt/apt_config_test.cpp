#include "apt/apt_config.h"
#include "apt/apt_config_private.h"

#include "foundation/durable/file_writer.h"
#include "foundation/logger.h"
#include "support/forked.h"
#include "support/sandbox.h"

#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>

#include <gtest/gtest.h>

#include <libintl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::AptConfig;
using MorvekSubscription::AptConfigPrivate;

namespace {

const std::string HEADER = "// This file is configured automatically by morvek-subscription\n\n";

std::string hostBlock(const std::string& host, const std::string& cert, const std::string& key)
{
    const std::string base = "Acquire::https::" + host + "::";
    return base + "SslCert \"" + cert + "\";\n" + base + "SslKey \"" + key + "\";\n" + base +
           "Verify-Peer \"true\";\n\n";
}

const std::string CERT1 = "/etc/pki/repo/repo1.pem";
const std::string KEY1 = "/etc/pki/repo/repo1-key.pem";
const std::string CERT2 = "/etc/pki/repo/repo2.pem";
const std::string KEY2 = "/etc/pki/repo/repo2-key.pem";
const std::string URI1 = "https://repo1.example.com/debian";
const std::string URI2 = "https://repo2.example.com/debian";
const std::string BLOCK1 = hostBlock("repo1.example.com", CERT1, KEY1);
const std::string BLOCK2 = hostBlock("repo2.example.com", CERT2, KEY2);

class AptConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = ms::test::makeTempDir("apt-config");
        m_dropIn = m_dir + "/99-morvek-subscription.conf";
        m_log = m_dir + "/log";
        Logger::m_logFilePath = m_log;
        m_config.setConfigPath(m_dropIn);
    }

    void TearDown() override { Logger::m_logFilePath.clear(); }

    std::string dropIn() const
    {
        return fs::exists(m_dropIn) ? ms::test::readText(m_dropIn) : "<missing>";
    }

    std::string takeLog()
    {
        if (!fs::exists(m_log))
            return {};
        const std::string text = ms::test::readText(m_log);
        fs::remove(m_log);
        return text;
    }

    // Everything in the drop-in's folder besides the drop-in and the log:
    // a leftover temporary file would be a leak.
    std::vector<std::string> strayFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "99-morvek-subscription.conf" && name != "log")
                names.push_back(name);
        }
        return names;
    }

    std::string m_dir;
    std::string m_dropIn;
    std::string m_log;
    AptConfig m_config;
};

TEST_F(AptConfigTest, ExactBytesAfterAddAndRemove)
{
    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_EQ(dropIn(), HEADER + BLOCK1);

    ASSERT_TRUE(m_config.addRepo(URI2, CERT2, KEY2));
    EXPECT_EQ(dropIn(), HEADER + BLOCK1 + BLOCK2);

    ASSERT_TRUE(m_config.removeRepo(URI1));
    EXPECT_EQ(dropIn(), HEADER + BLOCK2);

    ASSERT_TRUE(m_config.removeRepo("https://repo2.example.com/other/path"));
    EXPECT_EQ(dropIn(), HEADER);

    EXPECT_EQ(fs::status(m_dropIn).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_TRUE(strayFiles().empty());
    EXPECT_EQ(takeLog(), "");
}

TEST_F(AptConfigTest, RemoveAllEmptiesOrCreatesTheDropIn)
{
    ASSERT_TRUE(m_config.removeAllRepos());
    EXPECT_EQ(dropIn(), HEADER);

    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    ASSERT_TRUE(m_config.addRepo(URI2, CERT2, KEY2));
    ASSERT_TRUE(m_config.removeAllRepos());
    EXPECT_EQ(dropIn(), HEADER);
    EXPECT_TRUE(strayFiles().empty());
}

// apt's process-wide configuration only ever grows when it is loaded again,
// so a check against it would still see a host that was removed meanwhile.
TEST_F(AptConfigTest, AddRemoveAddInOneProcessLeavesTheHostProgramsAptStateAlone)
{
    // The drop-in's folder is apt's configuration folder, as on a real host.
    const std::string main = m_dir + "/../" + fs::path(m_dir).filename().string() + ".apt.conf";
    ms::test::writeText(main, "Dir::Etc::parts \"" + m_dir + "\";\nDir::Etc::main \"/dev/null\";\n");
    ASSERT_EQ(setenv("APT_CONFIG", main.c_str(), 1), 0);
    // What the host program had pending before must still be there after.
    _error->Warning("host program's own warning");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
        ASSERT_TRUE(m_config.addRepo(URI2, CERT2, KEY2));
        EXPECT_EQ(dropIn(), HEADER + BLOCK1 + BLOCK2);
        ASSERT_TRUE(m_config.removeRepo(URI1));
        EXPECT_EQ(dropIn(), HEADER + BLOCK2);
        ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
        EXPECT_EQ(dropIn(), HEADER + BLOCK2 + BLOCK1);
        ASSERT_TRUE(m_config.removeAllRepos());
    }
    unsetenv("APT_CONFIG");

    EXPECT_EQ(_config->Tree(nullptr), nullptr) << "apt's process-wide configuration was filled";
    std::vector<std::string> pending;
    std::string message;
    while (!_error->empty(GlobalError::DEBUG)) {
        _error->PopMessage(message);
        pending.push_back(message);
    }
    EXPECT_EQ(pending, std::vector<std::string>{"host program's own warning"});
}

TEST_F(AptConfigTest, HostAlreadyInTheDropInIsRefused)
{
    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    takeLog();

    // The same host however the URI spells it: apt matches host names
    // without the port and without regard to case.
    for (const std::string uri : {"https://repo1.example.com/other", "https://repo1.example.com:8443/x",
                                  "repo1.example.com/debian", "https://REPO1.Example.COM/debian"}) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(m_config.addRepo(uri, CERT2, KEY2));
        EXPECT_EQ(dropIn(), HEADER + BLOCK1);
        EXPECT_NE(takeLog().find("ERROR Repository already exists"), std::string::npos);
    }
}

// What apt itself finds under key, its configuration loaded into its own
// process-wide tree the way apt's programs load it: in a child process, so
// that this process's tree stays as the host program left it.
std::string aptFinds(const std::string& key)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "<no pipe>";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        const std::string value = pkgInitConfig(*_config) ? _config->Find(key) : "<apt cannot read its configuration>";
        const bool written = write(pipeFds[1], value.data(), value.size()) == static_cast<ssize_t>(value.size());
        _exit(written ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string value;
    char buffer[256];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        value.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<the child failed>";
    return value;
}

// Another apt file gives apt a client certificate for the host, or seems
// to: only a value counts, as for apt's https method, which takes an empty
// one for none. Where another file configures the host, the drop-in gets
// no entry; where it does not, apt itself finds the drop-in's.
TEST_F(AptConfigTest, HostConfiguredElsewhereInAptIsRefused)
{
    const std::string parts = m_dir + "/parts";
    fs::create_directory(parts);
    const std::string main = m_dir + "/apt.conf";
    ms::test::writeText(main, "Dir::Etc::parts \"" + parts + "\";\nDir::Etc::main \"/dev/null\";\n");
    ASSERT_EQ(setenv("APT_CONFIG", main.c_str(), 1), 0);
    // The drop-in where apt reads it, after the other files.
    m_config.setConfigPath(parts + "/99-morvek-subscription.conf");
    const std::string dropInPath = parts + "/99-morvek-subscription.conf";
    const std::string base = "Acquire::https::repo1.example.com::";

    struct Case {
        const char* name;
        std::string admin;       // 50-admin.conf
        std::string later;       // 60-later.conf; empty: none
        bool configured;         // another file configures the host
        std::string cert, key;   // what apt then finds for the host
    };
    const std::vector<Case> cases = {
        {"certificate", base + "SslCert \"/root/admin.crt\";\n", "", true, "/root/admin.crt", ""},
        {"key", base + "SslKey \"/root/admin.key\";\n", "", true, "", "/root/admin.key"},
        {"both in a scope",
         "Acquire::https::repo1.example.com {\n  SslCert \"/root/admin.crt\";\n  SslKey \"/root/admin.key\";\n};\n", "",
         true, "/root/admin.crt", "/root/admin.key"},
        {"empty certificate, key set", base + "SslCert \"\";\n" + base + "SslKey \"/root/admin.key\";\n", "", true, "",
         "/root/admin.key"},
        {"empty certificate", base + "SslCert \"\";\n", "", false, CERT1, KEY1},
        {"empty certificate and key", base + "SslCert \"\";\n" + base + "SslKey \"\";\n", "", false, CERT1, KEY1},
        {"certificate emptied by a later file", base + "SslCert \"/root/admin.crt\";\n", base + "SslCert \"\";\n",
         false, CERT1, KEY1},
        {"another setting of the host", base + "Verify-Peer \"false\";\n", "", false, CERT1, KEY1},
        {"another host", "Acquire::https::repo3.example.com::SslCert \"/root/admin.crt\";\n", "", false, CERT1, KEY1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dropInPath);
        fs::remove(parts + "/60-later.conf");
        ms::test::writeText(parts + "/50-admin.conf", c.admin);
        if (!c.later.empty())
            ms::test::writeText(parts + "/60-later.conf", c.later);
        takeLog();

        // What a caller asks before it treats a refusal as apt's own setting.
        EXPECT_EQ(m_config.aptHasHost(URI1), c.configured);
        EXPECT_EQ(m_config.aptHasHost("tor+https://repo1.example.com:8443/other"), c.configured);
        EXPECT_FALSE(m_config.aptHasHost(URI2));
        EXPECT_FALSE(m_config.hasHost(URI1));

        EXPECT_EQ(m_config.addRepo(URI1, CERT1, KEY1), !c.configured);
        if (c.configured) {
            EXPECT_FALSE(fs::exists(dropInPath));
            EXPECT_NE(takeLog().find("ERROR Repository already exists"), std::string::npos);
        } else {
            EXPECT_EQ(ms::test::readText(dropInPath), HEADER + BLOCK1);
            EXPECT_TRUE(m_config.hasHost(URI1));
        }
        EXPECT_EQ(aptFinds(base + "SslCert"), c.cert);
        EXPECT_EQ(aptFinds(base + "SslKey"), c.key);

        // Another host is entered all the same.
        EXPECT_TRUE(m_config.addRepo(URI2, CERT2, KEY2));
        EXPECT_EQ(aptFinds("Acquire::https::repo2.example.com::SslCert"), CERT2);
    }
    unsetenv("APT_CONFIG");
    m_config.setConfigPath(m_dropIn);
}

TEST_F(AptConfigTest, BrokenAptConfigurationIsReportedOnStandardError)
{
    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    const std::string main = m_dir + "/apt.conf";
    ms::test::writeText(main, "APT::Broken \"1\"\n");
    ASSERT_EQ(setenv("APT_CONFIG", main.c_str(), 1), 0);

    testing::internal::CaptureStderr();
    const bool added = m_config.addRepo(URI2, CERT2, KEY2);
    const std::string errors = testing::internal::GetCapturedStderr();
    unsetenv("APT_CONFIG");

    EXPECT_FALSE(added);
    EXPECT_NE(errors.find(main), std::string::npos) << errors;
    EXPECT_EQ(dropIn(), HEADER + BLOCK1);
    EXPECT_TRUE(_error->empty(GlobalError::DEBUG)) << "apt's messages were left pending";
}

// An apt configuration that names its own message folder must not move the
// host program's message catalogue there.
TEST_F(AptConfigTest, HostProgramsMessageCatalogueStaysWhereItWas)
{
    const std::string main = m_dir + "/apt.conf";
    ms::test::writeText(main, "Dir::Locale \"" + m_dir + "/apt-locale\";\n");
    ASSERT_EQ(setenv("APT_CONFIG", main.c_str(), 1), 0);
    const std::string hostDir = m_dir + "/host-locale";
    ASSERT_NE(textdomain("ms-host-program"), nullptr);
    ASSERT_NE(bindtextdomain("ms-host-program", hostDir.c_str()), nullptr);

    EXPECT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_EQ(dropIn(), HEADER + BLOCK1);
    unsetenv("APT_CONFIG");

    EXPECT_STREQ(textdomain(nullptr), "ms-host-program");
    EXPECT_STREQ(bindtextdomain("ms-host-program", nullptr), hostDir.c_str());
}

TEST_F(AptConfigTest, PortIsNotPartOfTheKey)
{
    ASSERT_TRUE(m_config.addRepo("https://repo1.example.com:8443/debian", CERT1, KEY1));
    EXPECT_EQ(dropIn(), HEADER + BLOCK1);

    ASSERT_TRUE(m_config.removeRepo("https://repo1.example.com/debian"));
    EXPECT_EQ(dropIn(), HEADER);

    ASSERT_TRUE(m_config.addRepo("https://10.1.2.3:443/debian", CERT1, KEY1));
    EXPECT_EQ(dropIn(), HEADER + hostBlock("10.1.2.3", CERT1, KEY1));
    ASSERT_TRUE(m_config.removeRepo("https://10.1.2.3:8443/"));
    EXPECT_EQ(dropIn(), HEADER);
}

// apt looks a bracketed IPv6 host up without its brackets.
TEST_F(AptConfigTest, Ipv6HostsRoundTrip)
{
    ASSERT_TRUE(m_config.addRepo("https://[::1]:8443/debian", CERT1, KEY1));
    ASSERT_TRUE(m_config.addRepo("https://[2001:db8::7]/debian", CERT2, KEY2));
    EXPECT_EQ(dropIn(), HEADER + hostBlock("::1", CERT1, KEY1) + hostBlock("2001:db8::7", CERT2, KEY2));

    EXPECT_FALSE(m_config.addRepo("https://[::1]/other", CERT2, KEY2));
    ASSERT_TRUE(m_config.removeRepo("https://[::1]/"));
    EXPECT_EQ(dropIn(), HEADER + hostBlock("2001:db8::7", CERT2, KEY2));
    ASSERT_TRUE(m_config.removeRepo("https://[2001:db8::7]:443/"));
    EXPECT_EQ(dropIn(), HEADER);
}

TEST(AptConfigPrivateTest, HostOfUri)
{
    const struct {
        const char* uri;
        const char* host;
    } cases[] = {
        {"https://repo.example.com/debian", "repo.example.com"},
        {"HTTPS://Repo-1.example.com/x", "Repo-1.example.com"},
        {"https://repo.example.com", "repo.example.com"},
        {"https://repo.example.com?x=1", "repo.example.com"},
        {"https://repo.example.com:8443/a/b", "repo.example.com"},
        {"repo.example.com/debian", "repo.example.com"},
        {"cdn_1.example.com:443", "cdn_1.example.com"},
        {"https://192.168.10.5:443/debian", "192.168.10.5"},
        {"https://[fe80::1]/", "fe80::1"},
        {"https://[2001:db8:0:0:0:0:0:1]:65535/", "2001:db8:0:0:0:0:0:1"},
        {"https://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1"},
        // Methods wrapped around https read the host by the same rule.
        {"tor+https://repo.example.com/debian", "repo.example.com"},
        {"TOR+HTTPS://repo.example.com:8443/debian", "repo.example.com"},
    };
    const AptConfigPrivate d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto host = d.getAddressFromUri(c.uri);
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(*host, c.host);
    }
}

// Only an https repository has a client certificate presented by apt; any
// other needs no entry in the drop-in. A wrapped https method still is one,
// but not apt's mirror method: it fetches the files from the mirrors its
// list names, never reached by an entry for the list's host.
TEST(AptConfigPrivateTest, OnlyHttpsUrisTakeAClientCertificate)
{
    const struct {
        const char* uri;
        bool https;
    } cases[] = {
        {"https://repo.example.com/debian", true},
        {"HTTPS://repo.example.com/debian", true},
        {"tor+https://repo.example.com/debian", true},
        {"repo.example.com/debian", true},
        {"http://repo.example.com/debian", false},
        {"HTTP://repo.example.com/debian", false},
        {"ftp://repo.example.com/debian", false},
        {"file:///srv/repo", false},
        {"https+http://repo.example.com/debian", false},
        {"mirror+https://mirrors.example.com/list.txt", false},
        {"Mirror+HTTPS://mirrors.example.com:8443/list.txt", false},
        {"mirror+tor+https://mirrors.example.com/list.txt", false},
        {"tor+http://repo.example.com/debian", false},
        {"repo.example.com:8443/debian", true},
        // apt's method is whatever comes before the first ":", "//" or not.
        {"file:/srv/repo", false},
        {"mirror+file:/etc/apt/mirrors.txt", false},
        {"cdrom:[Debian 12]/", false},
    };
    const AptConfigPrivate d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(d.usesHttps(c.uri), c.https);
    }
}

// Repository URIs come from the server. A host that is not a plain host
// name or address could end the key and plant any apt setting, for example
// a command run before every dpkg call.
TEST_F(AptConfigTest, RefusedUrisNeverReachTheFile)
{
    const std::string cases[] = {
        "",
        "https://",
        "https:///debian",
        "http://repo.example.com/debian",
        "ftp://repo.example.com/debian",
        "file:///srv/repo",
        "file:/srv/repo",
        "tor+http://repo.example.com/debian",
        "mirror+file:/etc/apt/mirrors.txt",
        "mirror+https://mirrors.example.com/list.txt",
        "https:/repo.example.com/",
        "https://repo.example.com::DPkg::Pre-Invoke/",
        "https://x\";DPkg::Pre-Invoke {\"touch /tmp/owned\";};//",
        "https://x \"y\";DPkg::Pre-Invoke:: \"touch /tmp/owned\";//",
        "https://repo.example.com\nDPkg::Pre-Invoke:: \"touch /tmp/owned\";/",
        "https://repo example.com/",
        "https://user:secret@repo.example.com/",
        "https://repo.example.com:/",
        "https://repo.example.com:99999/",
        "https://repo.example.com:https/",
        "https://-repo.example.com/",
        "https://repo..example.com/",
        "https://repo.example.com./",
        "https://repo{.example.com/",
        "https://[zz::1]/",
        "https://[fe80::1%eth0]/",
        "https://[::1/",
        "https://::1/",
        "https://" + std::string(300, 'a') + "/",
        "https://" + std::string(64, 'a') + ".example.com/",
        std::string("https://repo.example.com") + '\0' + "x/",
    };

    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    takeLog();
    for (const auto& uri : cases) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(m_config.addRepo(uri, CERT2, KEY2));
        EXPECT_FALSE(m_config.removeRepo(uri));
        EXPECT_EQ(dropIn(), HEADER + BLOCK1);
        const std::string log = takeLog();
        EXPECT_EQ(log.find("Repository already exists"), std::string::npos);
        size_t count = 0;
        for (size_t at = log.find("ERROR Bad repository URI"); at != std::string::npos;
             at = log.find("ERROR Bad repository URI", at + 1))
            ++count;
        EXPECT_EQ(count, 2u) << log;
    }
    EXPECT_TRUE(strayFiles().empty());
}

// File names come from the server's certificate archive and are written
// inside a quoted apt value.
TEST_F(AptConfigTest, RefusedPathsNeverReachTheFile)
{
    const std::string cases[] = {
        "",
        "relative/repo.pem",
        "./repo.pem",
        "/etc/pki/repo/a\"b.pem",
        "/etc/pki/repo/x.pem\";\nDPkg::Pre-Invoke:: \"touch /tmp/owned",
        "/etc/pki/repo/x.pem\nAPT::Foo \"1\";",
        "/etc/pki/repo/tab\t.pem",
        "/etc/pki/repo/del\x7f.pem",
        std::string("/etc/pki/repo/nul") + '\0' + ".pem",
    };

    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    takeLog();
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(m_config.addRepo(URI2, bad, KEY2));
        EXPECT_NE(takeLog().find("ERROR Bad client certificate path"), std::string::npos);
        EXPECT_FALSE(m_config.addRepo(URI2, CERT2, bad));
        EXPECT_NE(takeLog().find("ERROR Bad client key path"), std::string::npos);
        EXPECT_EQ(dropIn(), HEADER + BLOCK1);
    }

    // Characters that are harmless inside a quoted value are kept as they are.
    const std::string odd = "/etc/pki/repo/a b;c{d}#e//f%41'g\\h.pem";
    ASSERT_TRUE(m_config.addRepo(URI2, odd, KEY2));
    Configuration read;
    ASSERT_TRUE(ReadConfigFile(read, m_dropIn));
    EXPECT_EQ(read.Find("Acquire::https::repo2.example.com::SslCert"), odd);
    EXPECT_EQ(read.Find("Acquire::https::repo2.example.com::SslKey"), KEY2);
}

TEST_F(AptConfigTest, RemovingAnUnknownHostIsAnError)
{
    EXPECT_FALSE(m_config.removeRepo(URI1));
    EXPECT_EQ(dropIn(), "<missing>");
    EXPECT_NE(takeLog().find("ERROR Repository does not exists"), std::string::npos);

    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_FALSE(m_config.removeRepo(URI2));
    EXPECT_EQ(dropIn(), HEADER + BLOCK1);
    EXPECT_NE(takeLog().find("ERROR Repository does not exists"), std::string::npos);
}

TEST_F(AptConfigTest, OtherSettingsInTheDropInSurviveRewrites)
{
    ms::test::writeText(m_dropIn, "Acquire::http::Proxy \"http://proxy:3128\";\n"
                                  "APT { Periodic { Enable \"1\"; Update \"7\"; }; };\n");
    const std::string proxy = "Acquire::http::Proxy \"http://proxy:3128\";\n\n";
    const std::string periodic =
        "APT::Periodic::Enable \"1\";\nAPT::Periodic::Update \"7\";\n\n";

    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_EQ(dropIn(), HEADER + proxy + BLOCK1 + periodic);
    ASSERT_TRUE(m_config.addRepo(URI2, CERT2, KEY2));
    EXPECT_EQ(dropIn(), HEADER + proxy + BLOCK1 + BLOCK2 + periodic);
    ASSERT_TRUE(m_config.removeRepo(URI1));
    EXPECT_EQ(dropIn(), HEADER + proxy + BLOCK2 + periodic);
}

// A drop-in that does not parse is not rewritten from what could be read of
// it; only emptying it (unregistration, clearing) still goes ahead.
TEST_F(AptConfigTest, DropInThatDoesNotParseIsLeftAlone)
{
    const std::string broken =
        "Acquire::https::keep.example.com::SslCert \"/keep.pem\";\nAPT::Lost \"1\"\n";
    ms::test::writeText(m_dropIn, broken);

    EXPECT_FALSE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_NE(takeLog().find("ERROR Cannot read apt config file " + m_dropIn), std::string::npos);
    EXPECT_FALSE(m_config.removeRepo("https://keep.example.com/"));
    EXPECT_NE(takeLog().find("ERROR Cannot read apt config file " + m_dropIn), std::string::npos);
    EXPECT_EQ(dropIn(), broken);
    EXPECT_TRUE(_error->empty(GlobalError::DEBUG));

    ASSERT_TRUE(m_config.removeAllRepos());
    EXPECT_EQ(dropIn(), HEADER);
}

// A FIFO in the drop-in's place would block a reading until a writer comes,
// with the change lock held: each operation that reads the drop-in fails at
// once instead, and leaves the FIFO where it is.
TEST_F(AptConfigTest, DropInThatIsNoRegularFileIsNotRead)
{
    ASSERT_EQ(::mkfifo(m_dropIn.c_str(), 0644), 0);
    const std::vector<std::pair<std::string, std::function<bool(AptConfig&)>>> operations = {
        {"hasHost", [](AptConfig& config) { return config.hasHost(URI1); }},
        {"removeRepo", [](AptConfig& config) { return config.removeRepo(URI1); }},
        {"addRepo", [](AptConfig& config) { return config.addRepo(URI1, CERT1, KEY1); }},
    };
    for (const auto& [title, operation] : operations) {
        SCOPED_TRACE(title);
        const auto run = operation;
        const int status = ms::test::runForked([&] { return run(m_config) ? 1 : 0; }, 5000);
        EXPECT_NE(status, -2) << "still reading after 5 s";
        EXPECT_EQ(status, 0);
        struct stat info {};
        ASSERT_EQ(::lstat(m_dropIn.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

TEST_F(AptConfigTest, FailedWriteLeavesTheDropInAsItWas)
{
    ASSERT_TRUE(m_config.addRepo(URI1, CERT1, KEY1));
    const std::string before = dropIn();
    // The log file could not be written either; syslog goes over a socket.
    Logger::m_isSyslog = true;

    // Any write beyond a few bytes now fails (as on a full disk).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool added = m_config.addRepo(URI2, CERT2, KEY2);
    const bool removed = m_config.removeRepo(URI1);
    const bool cleared = m_config.removeAllRepos();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(added);
    EXPECT_FALSE(removed);
    EXPECT_FALSE(cleared);
    EXPECT_EQ(dropIn(), before);
    EXPECT_TRUE(strayFiles().empty());
    EXPECT_NE(ms::test::waitForSyslog("Cannot open apt config file " + m_dropIn), "");
    Logger::m_isSyslog = false;
}

TEST_F(AptConfigTest, MissingFolderIsReported)
{
    const std::string path = m_dir + "/missing/99-morvek-subscription.conf";
    m_config.setConfigPath(path);
    EXPECT_FALSE(m_config.addRepo(URI1, CERT1, KEY1));
    EXPECT_FALSE(m_config.removeAllRepos());
    EXPECT_NE(takeLog().find("ERROR Cannot open apt config file " + path), std::string::npos);
    EXPECT_FALSE(fs::exists(m_dir + "/missing"));
}

// The drop-in is replaced by renaming a hidden temporary file over it; apt
// must never read that file while it is being written.
TEST(AptConfigStagingTest, AptIgnoresTheTemporaryFile)
{
    const std::string parts = ms::test::makeTempDir("apt-parts");
    const fs::path target = parts + "/99-morvek-subscription.conf";
    const auto staged = utils::stageFile(target, "Morvek::Staged \"1\";\n", 0644);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(fs::exists(*staged));
    ASSERT_EQ(staged->parent_path(), target.parent_path());
    ms::test::writeText(parts + "/50-other.conf", "Morvek::Other \"1\";\n");

    Configuration conf;
    ASSERT_TRUE(ReadConfigDir(conf, parts));
    EXPECT_TRUE(conf.Exists("Morvek::Other"));
    EXPECT_FALSE(conf.Exists("Morvek::Staged"));
    EXPECT_TRUE(_error->empty(GlobalError::DEBUG)) << "apt complained about the temporary file";

    // The apt program itself, reading the same folder as its apt.conf.d.
    const std::string main = parts + "/../apt-main.conf";
    ms::test::writeText(main, "Dir::Etc::parts \"" + parts + "\";\nDir::Etc::main \"/dev/null\";\n");
    std::string output;
    ASSERT_EQ(ms::test::runCommand("APT_CONFIG='" + main + "' apt-config dump 2>&1", &output), 0)
        << output;
    EXPECT_NE(output.find("Morvek::Other \"1\";"), std::string::npos) << output;
    EXPECT_EQ(output.find("Staged"), std::string::npos) << output;
    EXPECT_EQ(output.find("Notice"), std::string::npos) << output;

    ASSERT_TRUE(utils::commitFile(*staged, target));
    output.clear();
    ASSERT_EQ(ms::test::runCommand("APT_CONFIG='" + main + "' apt-config dump 2>&1", &output), 0);
    EXPECT_NE(output.find("Morvek::Staged \"1\";"), std::string::npos) << output;
}

} // namespace
