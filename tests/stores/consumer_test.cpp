/*
 * Tests Consumer, which holds a host's registration identity. It loads that identity from the
 * configured consumer directory or from a registration reply, saves it as key.pem and cert.pem,
 * and removes those files. Each test gets a fresh temporary tree with two consumer identities made
 * by the test PKI. The process-wide Config points at a consumer subdirectory that the fixture does
 * not create, and Logger writes to a file the tests read back. Since Consumer does not expose its
 * key and certificate texts, the fixture learns them by saving into scratch directories.
 */
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "stores/consumer.h"
#include "support/faulty_dir.h"
#include "support/registration_reply.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// posix_spawn takes the environment explicitly; passing environ gives the spawned shell the test's
// own environment.
extern char** environ;

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

const std::string kUuid = "5e1f8a2c-0b7d-4c36-9a1e-3d2f4b6c8e01";
// Identifies the second certificate, used as a decoy in load layouts and as the old pair in the
// saveIdentity cases.
const std::string kOtherUuid = "0a0a0a0a-1111-2222-3333-444444444444";

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    // lstat reports a symlink's own mode. The mask keeps the permission and special bits, and a
    // missing path gives 0, which fails any expected mode such as 0600.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConsumerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test makes certificates through the test PKI, so without its directory nothing
        // after this can run.
        ASSERT_FALSE(ms::test::pkiDir().empty());
        m_tmp = ms::test::makeTempDir("ms-consumer-test");
        // logText reads this file, so every test's log checks see only what Consumer logged here.
        Logger::m_logFilePath = m_tmp + "/test.log";
        m_certFile = m_tmp + "/material/consumer.pem";
        m_keyFile = m_tmp + "/material/consumer.key";
        m_otherCert = m_tmp + "/material/other.pem";
        fs::create_directories(m_tmp + "/material");
        // The second identity, with a different uuid, lets a case show which certificate a load
        // actually took.
        ASSERT_TRUE(ms::test::makeConsumerCert(kUuid, "Acme Corp", m_certFile, m_keyFile));
        ASSERT_TRUE(ms::test::makeConsumerCert(kOtherUuid, "Other", m_otherCert,
                                               m_tmp + "/material/other.key"));
        // The raw texts are the reference for comparing what saving writes and what loading keeps.
        m_certText = ms::test::readText(m_certFile);
        m_keyText = ms::test::readText(m_keyFile);
        // consumerDir() is configured but not created, so a test that makes no files sees a
        // missing directory.
        setDir(consumerDir());
    }

    void TearDown() override
    {
        // Config is a process-wide singleton. Restoring the default keeps later tests from reading
        // a temporary path that is removed next.
        Singleton<Config>::instance()->setConsumerCertDir(Config::DEFAULT_CUNSUMER_CERT_DIR);
        Logger::m_logFilePath.clear();
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(m_tmp, ec);
    }

    std::string consumerDir() const { return m_tmp + "/consumer"; }
    static void setDir(const std::string& dir)
    {
        Singleton<Config>::instance()->setConsumerCertDir(dir);
    }

    // The key and certificate texts a consumer holds, seen through what it
    // saves into a scratch directory; empty when it refuses to save.
    struct Saved {
        std::optional<std::string> key;
        std::optional<std::string> cert;
    };
    // Each call points Config at a new directory (scratch0, scratch1, and so on). Because the file
    // paths follow the configuration, saveKey and saveCert write there. The texts are read back,
    // and a save that returns false leaves that member empty. Config then points back at
    // consumerDir().
    Saved savedTexts(const Consumer& consumer)
    {
        const std::string scratch = m_tmp + "/scratch" + std::to_string(m_scratch++);
        setDir(scratch);
        Saved saved;
        if (consumer.saveKey())
            saved.key = ms::test::readText(scratch + "/key.pem");
        if (consumer.saveCert())
            saved.cert = ms::test::readText(scratch + "/cert.pem");
        setDir(consumerDir());
        return saved;
    }

    std::string logText() const { return ms::test::readText(m_tmp + "/test.log"); }

    std::string m_tmp;
    std::string m_certFile;
    std::string m_keyFile;
    std::string m_otherCert;
    std::string m_certText;
    std::string m_keyText;
    int m_scratch = 0;
};

using ms::test::registrationReply;

} // namespace

TEST_F(ConsumerTest, LoadRulesOnFixtureDirectories)
{
    // Trailing bytes after the key show that a load keeps the key file's bytes exactly, and does
    // not trim or reparse them.
    const std::string keyWithTail = m_keyText + "\n# trailing bytes kept\r\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> layout;
        std::string uuid;
        std::string owner;
        bool hasCert;
        bool certLoaded;
        std::optional<std::string> key; // checked through saveKey when uuid is set
        const char* log;
    };
    const std::vector<Case> cases = {
        {"cert.pem and key.pem",
         [&](auto& d) {
             // The expected owner is "AcmeCorp" although the certificate was made with "Acme
             // Corp".
             fs::copy_file(m_certFile, d + "/cert.pem");
             ms::test::writeText(d + "/key.pem", keyWithTail);
         },
         kUuid, "AcmeCorp", true, true, keyWithTail, nullptr},
        {"names without extension; a directory and backups are ignored",
         [&](auto& d) {
             // The directory named cert.pem holds the other identity. The expected uuid kUuid
             // shows the loader took the plain "cert" file, and not that nested file or the .bak
             // copy.
             fs::create_directory(d + "/cert.pem");
             fs::copy_file(m_otherCert, d + "/cert.pem/cert.pem");
             fs::copy_file(m_certFile, d + "/cert");
             ms::test::writeText(d + "/key", m_keyText);
             fs::copy_file(m_otherCert, d + "/cert.pem.bak");
             ms::test::writeText(d + "/key.pem.bak", "old key");
             ms::test::writeText(d + "/other.pem", "unrelated");
         },
         kUuid, "AcmeCorp", true, true, m_keyText, nullptr},
        {"unparseable certificate",
         [&](auto& d) {
             // A certificate that will not parse still gives a certificate object, but not a
             // loaded one, and no uuid or owner.
             ms::test::writeText(d + "/cert.pem", "not a certificate");
             ms::test::writeText(d + "/key.pem", m_keyText);
         },
         "", "", true, false, std::nullopt, "Failed to read X509 certificate from file"},
        {"key file is a FIFO",
         [&](auto& d) {
             fs::copy_file(m_certFile, d + "/cert.pem");
             // Reading a FIFO with no writer would block. The case expects the load to return with
             // the certificate's identity, no key and an open failure in the log.
             mkfifo((d + "/key.pem").c_str(), 0600);
         },
         kUuid, "AcmeCorp", true, true, std::nullopt, "Failed to open file"},
        {"key file is a directory",
         [&](auto& d) {
             fs::copy_file(m_certFile, d + "/cert.pem");
             // A directory at the key path gives no key, and the case expects no ERROR in the log.
             fs::create_directory(d + "/key.pem");
         },
         kUuid, "AcmeCorp", true, true, std::nullopt, nullptr},
        {"key only", [&](auto& d) { ms::test::writeText(d + "/key.pem", m_keyText); }, "", "",
         false, false, std::nullopt, nullptr},
        {"empty directory", [](auto&) {}, "", "", false, false, std::nullopt, nullptr},
        {"missing directory", nullptr, "", "", false, false, std::nullopt, nullptr},
    };

    // Each case starts from its own layout: the directory and the log are removed first, so no
    // case sees what another left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(consumerDir(), ec);
        if (c.layout) {
            fs::create_directories(consumerDir());
            c.layout(consumerDir());
        }
        fs::remove(m_tmp + "/test.log", ec);

        Consumer consumer;
        // reload() after other content must land on the same identity.
        Consumer reloaded;
        // Loading the reply first gives reload() other values to replace. Cases that expect empty
        // fields then show that reload clears them.
        reloaded.fromJson(registrationReply("x", "y", "k", "c"));
        reloaded.reload();

        for (const Consumer* current : {&consumer, &reloaded}) {
            EXPECT_EQ(current->getUuid(), c.uuid);
            EXPECT_EQ(current->getOwner(), c.owner);
            EXPECT_EQ(current->isValid(), !c.uuid.empty());
            // ASSERT here ends the whole test, because the certificate checks that follow would
            // dereference a missing object.
            ASSERT_EQ(static_cast<bool>(current->getCert()), c.hasCert);
            if (c.hasCert) {
                EXPECT_EQ(current->getCert()->isLoaded(), c.certLoaded);
            }
            // Saving is only checked when a uuid is expected, since a consumer without one refuses
            // to save.
            if (!c.uuid.empty()) {
                const Saved saved = savedTexts(*current);
                EXPECT_EQ(saved.key, c.key);
                // The texts come from the files and not the reply, so after a load the certificate
                // text is empty and saveCert returns false.
                EXPECT_FALSE(saved.cert) << "the certificate text stays empty after load";
            }
        }
        const std::string log = logText();
        // When a case names no message, any ERROR line in the log fails that case.
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        }
    }
}

TEST_F(ConsumerTest, LoadKeepsFieldsThatNoEntrySets)
{
    Consumer consumer;
    ASSERT_FALSE(consumer.isValid());
    consumer.fromJson(registrationReply("from-reply", "reply-owner", "reply-key", "reply-cert"));

    const std::string keyOnly = m_tmp + "/key-only";
    fs::create_directories(keyOnly);
    ms::test::writeText(keyOnly + "/key.pem", "file-key");
    // The key-only directory sets just the key text. The reply's uuid and owner stay, no
    // certificate object appears, and the reply's certificate text is kept.
    consumer.load(keyOnly);
    EXPECT_EQ(consumer.getUuid(), "from-reply");
    EXPECT_EQ(consumer.getOwner(), "reply-owner");
    EXPECT_FALSE(consumer.getCert());
    Saved saved = savedTexts(consumer);
    EXPECT_EQ(saved.key, "file-key");
    EXPECT_EQ(saved.cert, "reply-cert");

    const std::string certOnly = m_tmp + "/cert-only";
    fs::create_directories(certOnly);
    fs::copy_file(m_certFile, certOnly + "/cert.pem");
    // The certificate-only directory takes uuid, owner and certificate object from the file. The
    // key text read earlier from key-only stays.
    consumer.load(certOnly);
    EXPECT_EQ(consumer.getUuid(), kUuid);
    EXPECT_EQ(consumer.getOwner(), "AcmeCorp");
    ASSERT_TRUE(consumer.getCert());
    EXPECT_EQ(consumer.getCert()->path(), certOnly + "/cert.pem");
    saved = savedTexts(consumer);
    EXPECT_EQ(saved.key, "file-key");
    EXPECT_EQ(saved.cert, "reply-cert") << "load leaves the certificate text alone";
}

TEST_F(ConsumerTest, FromJsonTakesOnlyWellTypedMembers)
{
    auto numberUuid = registrationReply("u", "o", "k", "c");
    numberUuid["uuid"] = web::json::value::number(42);
    auto stringOwner = registrationReply("u", "o", "k", "c");
    stringOwner["owner"] = web::json::value::string("acme");
    auto noCert = registrationReply("u", "o", "k", "c");
    noCert["idCert"] = web::json::value::object();
    noCert["idCert"]["key"] = web::json::value::string("k");
    auto idCertArray = registrationReply("u", "o", "k", "c");
    idCertArray["idCert"] = web::json::value::array();

    struct Case {
        const char* name;
        web::json::value record;
        std::string uuid;
        std::string owner;
        std::optional<std::string> key;
        std::optional<std::string> cert;
    };
    const std::vector<Case> cases = {
        {"full reply", registrationReply("u", "o", "k", "c"), "u", "o", "k", "c"},
        {"array", web::json::value::array(), "", "", std::nullopt, std::nullopt},
        {"null", web::json::value::null(), "", "", std::nullopt, std::nullopt},
        {"uuid is a number", numberUuid, "", "o", std::nullopt, std::nullopt},
        {"owner is a string", stringOwner, "u", "", "k", "c"},
        {"idCert without cert", noCert, "u", "o", "k", std::nullopt},
        {"idCert is an array", idCertArray, "u", "o", std::nullopt, std::nullopt},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Consumer consumer;
        // The "old" values never appear in any expectation, so fromJson resets every field and
        // keeps none from an earlier call.
        consumer.fromJson(registrationReply("old", "old", "old", "old"));
        // Each member is taken only when its JSON type fits. A numeric uuid clears the uuid but
        // the owner is still read, and an idCert array clears both texts.
        consumer.fromJson(c.record);
        EXPECT_EQ(consumer.getUuid(), c.uuid);
        EXPECT_EQ(consumer.getOwner(), c.owner);
        // fromJson never builds a certificate object; only a load from disk does.
        EXPECT_FALSE(consumer.getCert());
        if (!c.uuid.empty()) {
            const Saved saved = savedTexts(consumer);
            EXPECT_EQ(saved.key, c.key);
            EXPECT_EQ(saved.cert, c.cert);
        } else {
            EXPECT_FALSE(consumer.saveKey());
            EXPECT_FALSE(consumer.saveCert());
            // savedTexts was not called, so Config still names consumerDir(), which nothing has
            // created.
            EXPECT_FALSE(fs::exists(consumerDir())) << "nothing is written without a uuid";
        }
    }
}

TEST_F(ConsumerTest, RegistrationWritesPrivateKeyAndReloadsIdentity)
{
    // With a zero umask, the modes checked below are exactly those the code sets. The old mask is
    // restored before the path check at the end.
    const mode_t oldMask = umask(0);
    Consumer consumer;
    consumer.fromJson(registrationReply("server-uuid", "acme", m_keyText, m_certText));
    // The paths are derived from the configured directory, whatever the reply contains.
    EXPECT_EQ(consumer.getCertFile(), consumerDir() + "/cert.pem");
    EXPECT_EQ(consumer.getKeyFile(), consumerDir() + "/key.pem");

    ASSERT_TRUE(consumer.saveKey());
    ASSERT_TRUE(consumer.saveCert());
    EXPECT_EQ(modeOf(consumer.getKeyFile()), 0600u);
    EXPECT_EQ(modeOf(consumer.getCertFile()), 0644u);
    EXPECT_EQ(ms::test::readText(consumer.getKeyFile()), m_keyText);
    EXPECT_EQ(ms::test::readText(consumer.getCertFile()), m_certText);

    consumer.reload();
    // The reply said "server-uuid", but reload reads the saved certificate and takes its uuid.
    EXPECT_EQ(consumer.getUuid(), kUuid) << "the identity comes from the certificate";
    EXPECT_EQ(consumer.getOwner(), "AcmeCorp");
    ASSERT_TRUE(consumer.getCert());
    EXPECT_TRUE(consumer.getCert()->isValid());

    // After a reload the certificate text is empty; saving must not wipe the file.
    EXPECT_FALSE(consumer.saveCert());
    EXPECT_EQ(ms::test::readText(consumer.getCertFile()), m_certText);
    // Saving the key again keeps it private over an existing file.
    chmod(consumer.getKeyFile().c_str(), 0644);
    EXPECT_TRUE(consumer.saveKey());
    EXPECT_EQ(modeOf(consumer.getKeyFile()), 0600u);
    umask(oldMask);

    // The file paths follow the configuration.
    setDir(m_tmp + "/elsewhere");
    EXPECT_EQ(consumer.getKeyFile(), m_tmp + "/elsewhere/key.pem");
}

// The key and the certificate are one identity: the key is private
// whatever the umask and whatever mode an old key file had, and when the
// certificate cannot be put in place (a directory stands at its path) the
// directory is left exactly as it was, the old key back in its place.
TEST_F(ConsumerTest, SaveIdentityWritesAPrivateKeyOrLeavesTheOldPair)
{
    // The old pair must be told from the new one for a key left in place,
    // or not put back, to show.
    ASSERT_TRUE(ms::test::keysDiffer(m_keyFile, m_tmp + "/material/other.key"));
    // The old pair comes from the other identity, so a key that was kept or put back can be told
    // from the new one.
    const std::string oldKey = ms::test::readText(m_tmp + "/material/other.key");
    const std::string oldCert = ms::test::readText(m_otherCert);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> layout;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"no directory yet", nullptr, true},
        {"over an old pair with a readable key",
         [&](const std::string& d) {
             ms::test::writeText(d + "/key.pem", oldKey);
             ::chmod((d + "/key.pem").c_str(), 0644);
             ms::test::writeText(d + "/cert.pem", oldCert);
         },
         true},
        {"certificate blocked, old key",
         [&](const std::string& d) {
             ms::test::writeText(d + "/key.pem", oldKey);
             ::chmod((d + "/key.pem").c_str(), 0600);
             fs::create_directory(d + "/cert.pem");
             ms::test::writeText(d + "/cert.pem/kept", oldCert);
         },
         false},
        {"certificate blocked, no old key",
         [&](const std::string& d) {
             fs::create_directory(d + "/cert.pem");
             ms::test::writeText(d + "/cert.pem/kept", oldCert);
         },
         false},
    };
    // The umask is zeroed for every case, so a key mode of 0600 comes from the code and not from
    // the mask.
    const mode_t oldMask = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(consumerDir(), ec);
        if (c.layout) {
            fs::create_directories(consumerDir());
            c.layout(consumerDir());
        }
        // The snapshot lets a failed save be checked for leaving the tree exactly as it was,
        // including the old key's content.
        const ms::test::TreeSnapshot before = ms::test::snapshotTree(consumerDir());

        Consumer consumer;
        consumer.fromJson(registrationReply(kUuid, "acme", m_keyText, m_certText));
        EXPECT_EQ(consumer.saveIdentity(), c.saved);

        const ms::test::TreeSnapshot after = ms::test::snapshotTree(consumerDir());
        if (!c.saved) {
            // An empty difference means nothing was added, removed or changed, not even a
            // temporary file.
            EXPECT_EQ(ms::test::describeDifference(before, after), "");
            continue;
        }
        // Exactly two entries: the new key and certificate, with no leftover temporary or backup
        // file.
        EXPECT_EQ(after.size(), 2u) << ms::test::describeDifference(before, after);
        EXPECT_EQ(ms::test::readText(consumer.getKeyFile()), m_keyText);
        EXPECT_EQ(ms::test::readText(consumer.getCertFile()), m_certText);
        EXPECT_EQ(modeOf(consumer.getKeyFile()), 0600u);
        EXPECT_EQ(modeOf(consumer.getCertFile()), 0644u);
    }
    umask(oldMask);
}

TEST_F(ConsumerTest, RemoveKeyCertFiles)
{
    Consumer consumer;
    // A fresh consumer with no files on disk still reports success.
    EXPECT_TRUE(consumer.removeKeyCertFiles()) << "nothing to delete counts as success";

    fs::create_directories(consumerDir());
    fs::copy_file(m_certFile, consumerDir() + "/cert.pem");
    ms::test::writeText(consumerDir() + "/key.pem", m_keyText);
    consumer.reload();
    ASSERT_TRUE(consumer.isValid());
    EXPECT_TRUE(consumer.removeKeyCertFiles());
    EXPECT_FALSE(fs::exists(consumerDir() + "/cert.pem"));
    EXPECT_FALSE(fs::exists(consumerDir() + "/key.pem"));
    // Removing the files does not clear the fields; only the reload after it does.
    EXPECT_EQ(consumer.getUuid(), kUuid) << "the fields stay until reload";
    consumer.reload();
    EXPECT_FALSE(consumer.isValid());

    // A key that cannot be deleted still lets the certificate go.
    fs::create_directories(consumerDir() + "/key.pem");
    ms::test::writeText(consumerDir() + "/key.pem/inside", "x");
    fs::copy_file(m_certFile, consumerDir() + "/cert.pem");
    EXPECT_FALSE(consumer.removeKeyCertFiles());
    EXPECT_FALSE(fs::exists(consumerDir() + "/cert.pem"));
    const std::string log = logText();
    EXPECT_NE(log.find("ERROR " + consumerDir() + "/key.pem"), std::string::npos) << log;
}

TEST_F(ConsumerTest, SingletonReadsTheConfiguredDirectoryOnFirstUse)
{
    fs::create_directories(consumerDir());
    fs::copy_file(m_certFile, consumerDir() + "/cert.pem");
    ms::test::writeText(consumerDir() + "/key.pem", m_keyText);
    Consumer* consumer = Singleton<Consumer>::instance();
    // A second instance() call returns the same object, and that object already holds the identity
    // read from the configured directory.
    EXPECT_EQ(consumer, Singleton<Consumer>::instance());
    EXPECT_EQ(consumer->getUuid(), kUuid);
    EXPECT_EQ(consumer->getOwner(), "AcmeCorp");
    EXPECT_EQ(consumer->getConsumerDir(), consumerDir());
}

// A program the host starts on another thread while the library reads the
// consumer's private key must not receive a descriptor of that key.
TEST_F(ConsumerTest, KeyDescriptorIsNotInheritedByTheHostsPrograms)
{
    fs::create_directories(consumerDir());
    ms::test::writeText(consumerDir() + "/cert.pem", m_certText);
    ms::test::writeText(consumerDir() + "/key.pem", m_keyText);
    std::atomic<bool> stop{false};
    // Reloading in a loop keeps the key file open as often as possible while the main thread
    // starts programs.
    std::thread reader([&] {
        while (!stop) {
            Consumer consumer;
            consumer.reload();
        }
    });
    int leaked = 0;
    int runs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        int fds[2];
        // The pipe is close-on-exec, so its own ends do not show up in the child's listing. dup2
        // gives the child a stdout copy without that flag.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char sh[] = "/bin/sh";
        char dashC[] = "-c";
        // $$ is the shell's own pid, so the listing shows the descriptors the spawned program
        // inherited.
        char script[] = "ls -l /proc/$$/fd";
        char* argv[] = {sh, dashC, script, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so the read loop ends when the child exits instead of
        // waiting forever.
        close(fds[1]);
        std::string listing;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            listing.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        // waitpid is only valid after a successful spawn; a failed spawn still counts as a run
        // with an empty listing.
        if (spawned == 0)
            waitpid(pid, nullptr, 0);
        ++runs;
        // A listing that names the key file means the child inherited a descriptor that the reader
        // thread had open at that moment.
        if (listing.find("consumer/key.pem") != std::string::npos)
            ++leaked;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(leaked, 0) << "of " << runs << " programs started";
}
