// What the other tests take for granted of the test PKI (support/test_pki.h):
// every certificate's key is its own (other than the others a process made,
// the test server's and the fixed certificates' keys), the fixed
// certificates form one chain, and processes that make one PKI directory at
// the same time end with one PKI.
#include "pki_fixture.h"

#include "foundation/i18n.h"
#include "pki/certificate.h"
#include "pki/key_pair.h"
#include "pki/verify.h"
#include "support/forked.h"
#include "support/key_pool.h"
#include "support/preloaded_start.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/test_pki.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using pki::Certificate;

namespace {

bool matches(const std::string& certFile, const std::string& keyFile)
{
    I18n reason;
    return pki::isMatchingKeyPair(ms::test::readText(certFile), ms::test::readText(keyFile), reason);
}

unsigned permissionBits(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The keys of the certificates pkiDir() holds.
std::set<std::string> fixedKeys()
{
    std::set<std::string> keys;
    for (const auto& file : {ms::test::caKeyFile(), ms::test::intermediateKeyFile(), ms::test::serverKeyFile(),
                             ms::test::clientKeyFile()})
        keys.insert(ms::test::readText(file));
    return keys;
}

} // namespace

// Tests that show a refused foreign key (an import or a registration reply
// whose key belongs to another certificate) need the keys made before to
// differ, also beyond what the key pool holds.
TEST_F(PkiTest, SuccessiveCertificatesHoldKeysOfTheirOwn)
{
    std::set<std::string> keys = fixedKeys();
    ASSERT_EQ(keys.size(), 4u);
    const int rsaKeys = ms::test::KeyPool::pooled("rsa") + 1;
    for (int i = 0; i < rsaKeys; ++i) {
        const std::string cert = dir() + "/c" + std::to_string(i) + ".pem";
        const std::string key = dir() + "/c" + std::to_string(i) + ".key";
        ASSERT_TRUE(ms::test::makeConsumerCert("uuid-" + std::to_string(i), "acme", cert, key));
        EXPECT_TRUE(matches(cert, key)) << i;
        EXPECT_TRUE(keys.insert(ms::test::readText(key)).second) << "key " << i << " seen before";
        EXPECT_EQ(permissionBits(key), 0600u);
        EXPECT_EQ(permissionBits(cert), 0644u);
    }
    // The "unknown" key type takes RSA keys: by now fresh ones.
    for (const auto& [type, count] : {std::pair{"ec", ms::test::KeyPool::pooled("ec") + 1},
                                      std::pair{"ed25519", ms::test::KeyPool::pooled("ed25519") + 1},
                                      std::pair{"unknown", 1}}) {
        SCOPED_TRACE(type);
        ms::test::EntitlementOptions options;
        options.keyType = type;
        for (int i = 0; i < count; ++i) {
            const std::string cert = dir() + "/e" + std::to_string(keys.size()) + ".pem";
            const std::string key = cert + ".key";
            ASSERT_TRUE(ms::test::makeEntitlementCert("ent", "acme", "1", cert, key, options));
            EXPECT_EQ(matches(cert, key), std::string(type) != "unknown");
            EXPECT_TRUE(keys.insert(ms::test::readText(key)).second) << i;
            EXPECT_EQ(permissionBits(key), 0600u);
        }
    }
    expectNoOpenSslErrors();
}

// keysDiffer, which the tests use where their point is a key of another
// pair, tells the pairs apart whatever the files hold.
TEST_F(PkiTest, KeysDifferTellsThePairsApart)
{
    const std::string a = dir() + "/a.pem";
    const std::string b = dir() + "/b.pem";
    ASSERT_TRUE(ms::test::makeConsumerCert("a", "acme", a, a + ".key"));
    ASSERT_TRUE(ms::test::makeConsumerCert("b", "acme", b, b + ".key"));
    ms::test::writeText(dir() + "/copy.key", ms::test::readText(a + ".key"));
    ms::test::writeText(dir() + "/none.pem", "no key here\n");
    ASSERT_TRUE(ms::test::encryptKeyFile(dir() + "/copy.key", "secret"));

    EXPECT_TRUE(ms::test::keysDiffer(a, b));
    EXPECT_TRUE(ms::test::keysDiffer(a + ".key", b + ".key"));
    EXPECT_TRUE(ms::test::keysDiffer(a, b + ".key"));
    EXPECT_FALSE(ms::test::keysDiffer(a, a + ".key"));
    EXPECT_FALSE(ms::test::keysDiffer(a + ".key", a + ".key"));
    EXPECT_EQ(ms::test::publicKeyOf(a), ms::test::publicKeyOf(a + ".key"));
    // Files that hold no key it can read never count as different.
    EXPECT_FALSE(ms::test::keysDiffer(a, dir() + "/none.pem"));
    EXPECT_FALSE(ms::test::keysDiffer(dir() + "/missing.pem", b));
    EXPECT_FALSE(ms::test::keysDiffer(dir() + "/copy.key", b));
    expectNoOpenSslErrors();
}

// A registration or attach that stored a key of the test's own making
// instead of the server's must show.
TEST_F(PkiTest, TestServerKeysAreNoneOfTheTestsKeys)
{
    std::set<std::string> keys = fixedKeys();
    for (int i = 0; i < 3; ++i) {
        const std::string cert = dir() + "/own" + std::to_string(i) + ".pem";
        ASSERT_TRUE(ms::test::makeConsumerCert("own-" + std::to_string(i), "acme", cert, cert + ".key"));
        keys.insert(ms::test::readText(cert + ".key"));
    }
    ms::test::TestServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    // Beyond its part of the pool the server's keys are its own too.
    std::size_t serverKeys = 1;
    for (const auto& entry : fs::directory_iterator(ms::test::pkiDir() + "/pool"))
        serverKeys += entry.path().filename().string().rfind("server-rsa-", 0) == 0;
    for (std::size_t i = 0; i < serverKeys; ++i) {
        const std::string issued = dir() + "/issued" + std::to_string(i);
        ASSERT_TRUE(server.addConsumer("issued-" + std::to_string(i), "acme", issued));
        EXPECT_TRUE(matches(issued + "/cert.pem", issued + "/key.pem")) << i;
        EXPECT_TRUE(keys.insert(ms::test::readText(issued + "/key.pem")).second) << "server key " << i;
    }
    EXPECT_EQ(keys.size(), 7u + serverKeys);
    // The server signs with the same root.
    EXPECT_TRUE(pki::verifyChain(Certificate(ms::test::caCertFile()), {Certificate(dir() + "/issued0/cert.pem")}));
    expectNoOpenSslErrors();
}

namespace {

// Field 4 of /proc/<pid>/stat, or -1.
pid_t parentOf(pid_t pid)
{
    std::istringstream stat(ms::test::readText("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 0; i < 4 && stat >> field; ++i) {
    }
    return field.empty() ? -1 : std::atoi(field.c_str());
}

} // namespace

// A test server forked from the preloaded process (what CTest runs start
// every server with) runs as one the test started itself would: in the
// case's own sandbox, writing where the test reads, until the test ends it.
// Only the process's own user may have one started.
TEST_F(PkiTest, PreloadedTestServersRunInTheCasesSandbox)
{
    const std::string script = std::string(MS_TEST_SOURCE_DIR) + "/support/preloaded_server.py";
    const std::string socketPath = dir() + "/preloaded.sock";
    // In a mount namespace of its own, as under CTest, where it runs outside
    // every case's sandbox.
    const auto started =
        ms::test::runProcess({"unshare", "--mount", MS_TEST_PYTHON, script, "--socket", socketPath, "--start"});
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(fs::is_socket(socketPath)) << started.output;
    EXPECT_EQ(permissionBits(socketPath), 0600u);
    struct Stop {
        std::vector<std::string> command;
        ~Stop() { ms::test::runProcess(command); }
    } stop{{MS_TEST_PYTHON, script, "--socket", socketPath, "--stop"}};

    const std::string work = ms::test::makeTempDir("preloaded");
    const std::vector<std::string> args{"--pki", ms::test::pkiDir(), "--work-dir", work + "/issued"};
    // Before this process starts a thread of its own (see forked.h).
    const int asNobody = ms::test::runForked([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        ms::test::PreloadedProcess process;
        std::string reason;
        return ms::test::startPreloaded(socketPath, args, "", process, reason) ? 1 : 0;
    });
    EXPECT_EQ(asNobody, 0) << "another user had a server started";

    // It takes the test's umask, as a child of the test would.
    const mode_t umaskBefore = umask(027);
    ms::test::PreloadedProcess process;
    std::string reason;
    const bool isStarted = ms::test::startPreloaded(socketPath, args, work + "/server.log", process, reason);
    umask(umaskBefore);
    ASSERT_TRUE(isStarted) << reason;
    const pid_t pid = process.pid;
    ms::test::ChildProcess server;
    server.adopt(process);
    std::string line;
    ASSERT_TRUE(server.readLine(line, 30000)) << ms::test::readText(work + "/server.log");
    EXPECT_EQ(line.rfind("PORT ", 0), 0u) << line;
    EXPECT_NE(ms::test::readText("/proc/" + std::to_string(pid) + "/status").find("Umask:\t0027\n"),
              std::string::npos);
    EXPECT_NE(parentOf(pid), getpid());
    const std::string own = "/proc/" + std::to_string(pid) + "/ns/mnt";
    EXPECT_EQ(fs::read_symlink(own), fs::read_symlink("/proc/self/ns/mnt"));

    // The certificate it issues lands in this case's private /tmp.
    ASSERT_TRUE(server.writeAll("{\"cmd\": \"add_consumer\", \"uuid\": \"u-1\", \"owner\": \"acme\"}\n"));
    ASSERT_TRUE(server.readLine(line, 60000)) << ms::test::readText(work + "/server.log");
    EXPECT_NE(line.find("\"ok\": true"), std::string::npos) << line;
    EXPECT_TRUE(matches(work + "/issued/consumers/u-1/cert.pem", work + "/issued/consumers/u-1/key.pem"));
    // It answers each command, as on the first day.
    ASSERT_TRUE(server.writeAll("{\"cmd\": \"no such command\"}\n"));
    ASSERT_TRUE(server.readLine(line, 60000));
    EXPECT_NE(line.find("\"ok\": false"), std::string::npos) << line;

    server.stop();
    EXPECT_FALSE(server.running());
    // Ended: gone, or a zombie until the preloaded process reaps it.
    const std::string stat = ms::test::readText("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// The fixed certificates are one chain, each with its own key; private
// files are the owner's alone.
TEST_F(PkiTest, FixedCertificatesChainToTheRootWithTheirKeys)
{
    const std::string made = ms::test::pkiDir();
    const Certificate root(made + "/ca.crt");
    EXPECT_TRUE(pki::verifyChain(root, Certificate::fromChain(made + "/server.crt")));
    EXPECT_TRUE(pki::verifyChain(root, {Certificate(made + "/client.crt")}));
    EXPECT_FALSE(pki::verifyChain(root, {Certificate(made + "/server.crt")}));
    for (const char* name : {"ca", "intermediate", "server", "client"}) {
        SCOPED_TRACE(name);
        const std::string base = made + "/" + name;
        EXPECT_TRUE(matches(base + ".crt", base + ".key"));
        EXPECT_EQ(permissionBits(base + ".crt"), 0644u);
        EXPECT_EQ(permissionBits(base + ".key"), 0600u);
    }
    std::size_t pooled = 0;
    for (const auto& entry : fs::directory_iterator(made + "/pool")) {
        ++pooled;
        EXPECT_EQ(permissionBits(entry.path().string()), 0600u) << entry.path();
    }
    EXPECT_GT(pooled, 0u);
    expectNoOpenSslErrors();
}

namespace {

// Whether /proc/locks shows a process waiting for a lock on the file with
// this inode.
bool someoneWaitsFor(ino_t inode)
{
    std::istringstream locks(ms::test::readText("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(":" + std::to_string(inode) + " ") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// The fixture and test programs started by hand may make one directory at
// the same time: a maker that finds another one at work waits for it, then
// keeps what the other made instead of replacing a PKI that tests already
// use.
TEST_F(PkiTest, ASecondMakerWaitsForTheFirstAndKeepsItsFiles)
{
    const std::string made = dir() + "/made";
    fs::create_directories(made);
    const std::string lockFile = made + "/.testpki.lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(lock, &info), 0);

    ms::test::ProcessResult result;
    std::thread maker([&] { result = ms::test::runProcess({std::string(MS_TEST_BINARY_DIR) + "/ms_make_test_pki", made}); });
    bool waited = false;
    for (int i = 0; i < 3000 && !(waited = someoneWaitsFor(info.st_ino)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // What the first maker makes meanwhile: a copy of this run's PKI.
    for (const auto& entry : fs::recursive_directory_iterator(ms::test::pkiDir())) {
        const fs::path relative = fs::relative(entry.path(), ms::test::pkiDir());
        if (entry.is_directory())
            fs::create_directories(made / relative);
        else if (relative != ".testpki.lock")
            fs::copy_file(entry.path(), made / relative, fs::copy_options::overwrite_existing);
    }
    ::close(lock);
    maker.join();

    EXPECT_TRUE(waited) << "the second maker did not wait for the lock";
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* name : {"ca.crt", "ca.key", "server.crt", "pool/rsa-0.key"})
        EXPECT_EQ(ms::test::readText(made + "/" + name), ms::test::readText(ms::test::pkiDir() + "/" + name)) << name;
}
