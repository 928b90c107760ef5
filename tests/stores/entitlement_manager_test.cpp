#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "stores/entitlement_manager.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ms::test;

namespace {

const std::string HEX_255 = std::string(38, '0') + "FF";

class Entitlements : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = makeTempDir("entitlements");
        dir = root + "/entitlement";
        logFile = root + "/log";
        Logger::m_logFilePath = logFile;
        Singleton<Config>::instance()->setEntitlementCertDir(dir);
    }

    // An entitlement certificate with the given hexadecimal serial, stored
    // under the file name the server's form of the serial gives.
    void install(const std::string& serialHex, const std::string& name)
    {
        fs::create_directories(dir);
        EntitlementOptions options;
        options.product = ProductInfo{"100", "Morvek Linux", "12", "x86_64"};
        ASSERT_TRUE(makeEntitlementCert("ent-" + name, "owner", serialHex, dir + "/" + name + ".pem",
                                        dir + "/" + name + "-key.pem", options));
    }

    std::string log() const { return readText(logFile); }

    static std::set<std::string> listing(const std::string& path)
    {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(path, ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    static unsigned modeOf(const std::string& path)
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    std::string root;
    std::string dir;
    std::string logFile;
};

} // namespace

TEST_F(Entitlements, ListingCountsPemFilesOnly)
{
    install("7B", "123");
    writeText(dir + "/notes.txt", "notes");
    writeText(dir + "/abc.pem.pem", "not a certificate");
    fs::create_directories(dir + "/old.pem");
    fs::create_directories(dir + "/old.pem/inner");
    writeText(dir + "/old.pem/9.pem", "nested");
    writeText(root + "/target", "elsewhere");
    fs::create_symlink(root + "/target", dir + "/linked.pem");
    fs::create_symlink(root + "/missing", dir + "/dangling.pem");

    EntitlementManager manager;
    EXPECT_EQ(manager.getEntitlementFiles(),
              (std::set<std::string>{"123-key.pem", "123.pem", "abc.pem.pem", "linked.pem"}));
    EXPECT_EQ(manager.getInstalledSerials(), (std::set<std::string>{"123", "abc", "linked"}));

    const auto certs = manager.getInstalledCerts();
    ASSERT_EQ(certs.size(), 3u);
    std::vector<std::string> paths;
    for (const auto& cert : certs)
        paths.push_back(cert.path());
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/123.pem", dir + "/abc.pem.pem",
                                               dir + "/linked.pem"}));
    EXPECT_TRUE(certs.front().isLoaded());
    EXPECT_EQ(certs.front().getId(), "ent-123");
    // Files that do not parse are still listed, as certificates that say so.
    EXPECT_FALSE(certs.back().isLoaded());
}

TEST_F(Entitlements, MissingDirectoryIsReportedAndEmpty)
{
    EntitlementManager manager;
    EXPECT_TRUE(manager.getEntitlementFiles().empty());
    EXPECT_TRUE(manager.getInstalledSerials().empty());
    EXPECT_TRUE(manager.getInstalledCerts().empty());
    EXPECT_FALSE(manager.findCertificate("1").has_value());
    EXPECT_TRUE(manager.clear());
    EXPECT_NE(log().find("WARNING Could not find entitlement certificates directory " + dir),
              std::string::npos)
        << log();
}

TEST_F(Entitlements, DirectoryIsTakenAtConstruction)
{
    EntitlementManager manager;
    install("1", "1");
    Singleton<Config>::instance()->setEntitlementCertDir(root + "/other");
    EXPECT_EQ(manager.getDirectory(), dir);
    EXPECT_EQ(manager.getInstalledSerials(), std::set<std::string>{"1"});
    // Saving follows the configuration of the moment.
    ASSERT_TRUE(manager.saveCertificate("PEM", "2"));
    EXPECT_TRUE(fs::exists(root + "/other/2.pem"));
    EXPECT_FALSE(fs::exists(dir + "/2.pem"));
}

TEST_F(Entitlements, SavesCertificateAndKeyWithTheirModes)
{
    const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
    EntitlementManager manager;
    // The directory does not exist yet: it is created.
    ASSERT_TRUE(manager.saveCertificate(cert, "4711"));
    ASSERT_TRUE(manager.saveKey(key, "4711"));
    EXPECT_EQ(readText(dir + "/4711.pem"), cert);
    EXPECT_EQ(readText(dir + "/4711-key.pem"), key);
    EXPECT_EQ(modeOf(dir + "/4711.pem"), 0644u);
    EXPECT_EQ(modeOf(dir + "/4711-key.pem"), 0600u);

    // A key file left readable by an older writer is replaced by a private one.
    writeText(dir + "/9-key.pem", "old");
    fs::permissions(dir + "/9-key.pem", static_cast<fs::perms>(0644));
    ASSERT_TRUE(manager.saveKey(key, "9"));
    EXPECT_EQ(readText(dir + "/9-key.pem"), key);
    EXPECT_EQ(modeOf(dir + "/9-key.pem"), 0600u);

    // No temporary files stay behind.
    EXPECT_EQ(listing(dir), (std::set<std::string>{"4711.pem", "4711-key.pem", "9-key.pem"}));
    EXPECT_NE(log().find("INFO Certificate successfully written to " + dir + "/4711-key.pem"),
              std::string::npos);
}

TEST_F(Entitlements, SerialsThatAreNoNumberAreRefused)
{
    const std::string fortyOneHex = std::string(39, '0') + "FF";
    const std::string longDecimal(60, '7');
    struct Case {
        std::string serial;
        bool accepted;
    };
    const Case cases[] = {
        {"123", true},
        {HEX_255, true},
        {"abcDEF09", true},
        {longDecimal, true},
        {"", false},
        {"../consumer/cert", false},
        {"/etc/x", false},
        {"..", false},
        {"1/2", false},
        {"12 3", false},
        {"-1", false},
        {"+1", false},
        {"0x10", false},
        {"1.pem", false},
        {"FF-key", false},
        {"12\n", false},
        {fortyOneHex, false},
        {std::string("12\0/x", 5), false},
    };
    EntitlementManager manager;
    for (const auto& test : cases) {
        SCOPED_TRACE("serial '" + test.serial + "'");
        EXPECT_EQ(EntitlementManager::isValidSerial(test.serial), test.accepted);
        EXPECT_EQ(manager.saveCertificate("CERT", test.serial), test.accepted);
        EXPECT_EQ(manager.saveKey("KEY", test.serial), test.accepted);
        if (test.accepted) {
            EXPECT_EQ(readText(dir + "/" + test.serial + ".pem"), "CERT");
            EXPECT_EQ(readText(dir + "/" + test.serial + "-key.pem"), "KEY");
        }
    }
    // Nothing but the accepted pairs was written, in the directory or beside it.
    EXPECT_EQ(listing(dir).size(), 8u);
    EXPECT_EQ(listing(root), (std::set<std::string>{"entitlement", "log"}));
    EXPECT_FALSE(fs::exists("/etc/x.pem"));
    EXPECT_FALSE(fs::exists("/etc/x-key.pem"));
    EXPECT_NE(log().find("ERROR Invalid entitlement serial ../consumer/cert"), std::string::npos)
        << log();
}

TEST_F(Entitlements, RemoveDeletesCertificateThenKey)
{
    install("1", "1");
    install("2", "2");
    fs::remove(dir + "/2-key.pem");
    writeText(dir + "/3-key.pem", "key without certificate");
    writeText(root + "/victim.pem", "outside");
    writeText(root + "/victim-key.pem", "outside");

    struct Case {
        std::string serial;
        bool removed;
        std::string error;
        std::set<std::string> left;
    };
    const Case cases[] = {
        {"3", false, "No such file or directory", {"1.pem", "1-key.pem", "2.pem", "3-key.pem"}},
        {"../victim", false, "Invalid argument", {"1.pem", "1-key.pem", "2.pem", "3-key.pem"}},
        // The certificate goes, the missing key is still reported.
        {"2", false, "No such file or directory", {"1.pem", "1-key.pem", "3-key.pem"}},
        {"1", true, "", {"3-key.pem"}},
        {"1", false, "No such file or directory", {"3-key.pem"}},
    };
    EntitlementManager manager;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.serial);
        std::string error;
        EXPECT_EQ(manager.remove(test.serial, &error), test.removed);
        EXPECT_EQ(error, test.error);
        EXPECT_EQ(listing(dir), test.left);
    }
    EXPECT_TRUE(fs::exists(root + "/victim.pem"));
    EXPECT_TRUE(fs::exists(root + "/victim-key.pem"));
    EXPECT_FALSE(manager.remove("4", nullptr));
}

TEST_F(Entitlements, SerialsCompareByValue)
{
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"255", HEX_255, true},
        {"255", "FF", true},
        {"ff", "FF", true},
        {"0255", "255", true},
        {"0", std::string(40, '0'), true},
        // Forty characters are the certificate's hexadecimal form.
        {"597", std::string(37, '0') + "255", true},
        {"255", std::string(37, '0') + "255", false},
        {"10", "0A", true},
        {"10", std::string(38, '0') + "10", false},
        {"256", HEX_255, false},
        {"", "", false},
        {"x1", "x1", false},
        {"-1", "-1", false},
        {"1 ", "1", false},
        {"18446744073709551617", std::string(23, '0') + "10000000000000001", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.a + " vs " + test.b);
        EXPECT_EQ(EntitlementManager::sameSerial(test.a, test.b), test.same);
        EXPECT_EQ(EntitlementManager::sameSerial(test.b, test.a), test.same);
    }
}

TEST_F(Entitlements, DecimalNamedCertificateIsFoundAndRemovedByHexSerial)
{
    install("FF", "255");
    install("100", "256");
    writeText(dir + "/notes.txt", "kept");

    EntitlementManager manager;
    const auto cert = manager.findCertificate(HEX_255);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->path(), dir + "/255.pem");
    EXPECT_EQ(cert->getSerialNumber(), HEX_255);
    for (const char* form : {"255", "ff", "00FF"}) {
        const auto again = manager.findCertificate(form);
        ASSERT_TRUE(again.has_value()) << form;
        EXPECT_EQ(again->path(), dir + "/255.pem");
    }
    EXPECT_FALSE(manager.findCertificate("254").has_value());
    EXPECT_FALSE(manager.findCertificate("../255").has_value());

    EXPECT_EQ(EntitlementManager::keyPathOf(cert->path()), dir + "/255-key.pem");
    EXPECT_EQ(EntitlementManager::keyPathOf(dir + "/abc.pem.pem"), dir + "/abc-key.pem");

    std::string error;
    EXPECT_TRUE(manager.remove(*cert, &error)) << error;
    EXPECT_EQ(listing(dir), (std::set<std::string>{"256.pem", "256-key.pem", "notes.txt"}));
    // A second removal of the same files reports what is wrong.
    EXPECT_FALSE(manager.remove(*cert, &error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST_F(Entitlements, ClearRemovesEveryEntitlementFile)
{
    install("1", "1");
    install("2", "2");
    writeText(dir + "/notes.txt", "kept");
    fs::create_directories(dir + "/old.pem");

    EntitlementManager manager;
    EXPECT_TRUE(manager.clear());
    EXPECT_EQ(listing(dir), (std::set<std::string>{"notes.txt", "old.pem"}));
    for (const char* name : {"1.pem", "1-key.pem", "2.pem", "2-key.pem"})
        EXPECT_NE(log().find("INFO File " + dir + "/" + name + " has been removed"), std::string::npos)
            << name;
    EXPECT_TRUE(manager.clear());
}

TEST_F(Entitlements, UnprivilegedFailuresAreReportedNotThrown)
{
    const char* shared = std::getenv("MS_TEST_ENTITLEMENT_ROOT");
    if (!isChild()) {
        install("1", "1");
        fs::create_directories(root + "/closed");
        writeText(root + "/closed/2.pem", "x");
        fs::permissions(root, static_cast<fs::perms>(0755));
        fs::permissions(dir, static_cast<fs::perms>(0755));
        fs::permissions(root + "/closed", static_cast<fs::perms>(0700));
        ChildOptions options;
        options.writeConfig = false;
        options.uid = nobodyUid();
        options.gid = nobodyGid();
        options.environment = {"MS_TEST_ENTITLEMENT_ROOT=" + root};
        EXPECT_TRUE(rerunInChild(options));
        // The child could neither delete nor write anything.
        EXPECT_EQ(listing(dir), (std::set<std::string>{"1.pem", "1-key.pem"}));
        EXPECT_TRUE(fs::exists(root + "/closed/2.pem"));
        return;
    }
    ASSERT_NE(shared, nullptr);
    const std::string sharedDir = std::string(shared) + "/entitlement";
    Singleton<Config>::instance()->setEntitlementCertDir(sharedDir);
    EntitlementManager manager;
    EXPECT_FALSE(manager.clear());
    EXPECT_NE(log().find("ERROR Could not remove file " + sharedDir + "/1-key.pem Permission denied"),
              std::string::npos)
        << log();
    EXPECT_FALSE(manager.saveKey("KEY", "3"));
    std::string error;
    EXPECT_FALSE(manager.remove("1", &error));
    EXPECT_EQ(error, "Permission denied");

    Singleton<Config>::instance()->setEntitlementCertDir(std::string(shared) + "/closed");
    EntitlementManager closed;
    EXPECT_TRUE(closed.getEntitlementFiles().empty());
    EXPECT_TRUE(closed.getInstalledCerts().empty());
    EXPECT_FALSE(closed.clear()) << "files that could not even be listed are not cleared";
    EXPECT_NE(log().find("ERROR Could not read entitlement certificates directory " + std::string(shared) +
                         "/closed Permission denied"),
              std::string::npos)
        << log();
}
