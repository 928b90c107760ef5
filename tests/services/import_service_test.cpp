// Import of another host's certificate directories, as a gzip tar, through
// the exported function. Each case runs in a process of its own, so the
// consumer identity and the product inventory, read once per process, see
// exactly what the case placed.
#include "archive_fixture.h"

#include "api/morvek_license.h"
#include "client/morvek_client.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "morvek-subscription/morvek_subscription.h"
#include "pki/entitlement_cert.h"
#include "services/import_service.h"
#include "support/archive_builder.h"
#include "support/faulty_dir.h"
#include "support/interpose/swap_after_read.h"
#include "support/pattern.h"
#include "support/peak_memory.h"
#include "support/test_server.h"
#include "support/timing.h"


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>

namespace fs = std::filesystem;
using MorvekSubscription::ClientStatus;
using MorvekSubscription::ProductStatus;

namespace {

const std::string UUID = "5e3c1a8d-9b7f-4e2a-8c6d-1f0e9d8c7b6a";

class ImportTest : public ArchiveFixture {
protected:
    void SetUp() override
    {
        ArchiveFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_src = m_work + "/src";
        fs::create_directories(m_src);
        ASSERT_TRUE(ms::test::makeProductCert("100", "MLserver std 12", "12", "x86_64", PRODUCT_DIR + "/100.pem"));
        ms::test::EntitlementOptions options;
        options.product = ms::test::ProductInfo{"100", "MLserver std 12", "12", "x86_64"};
        ASSERT_TRUE(ms::test::makeEntitlementCert("ent-5", "acme", "5", m_src + "/5.pem", m_src + "/5-key.pem",
                                                  options));
        fs::copy_file(ms::test::intermediateCertFile(), m_src + "/chain.pem");
        ASSERT_TRUE(ms::test::makeConsumerCert(UUID, "acme", m_src + "/cert.pem", m_src + "/key.pem"));
        // The entitlement's key stands in for a consumer key of another pair.
        ASSERT_TRUE(ms::test::keysDiffer(m_src + "/key.pem", m_src + "/5-key.pem"));
    }

    // A complete, valid archive: chain, one entitlement and the consumer.
    std::vector<web::json::value> validEntries() const
    {
        return {fileEntry("etc/pki/intermediate/intermediate-chain.pem", m_src + "/chain.pem"),
                fileEntry("etc/pki/entitlement/5.pem", m_src + "/5.pem"),
                fileEntry("etc/pki/entitlement/5-key.pem", m_src + "/5-key.pem", 0600),
                fileEntry("etc/pki/consumer/cert.pem", m_src + "/cert.pem"),
                fileEntry("etc/pki/consumer/key.pem", m_src + "/key.pem", 0600)};
    }

    // What an earlier registration of this host left, to be kept by every
    // refused import.
    void storeExisting()
    {
        ms::test::EntitlementOptions options;
        options.product = ms::test::ProductInfo{"200", "MLdesk std 12", "12", "x86_64"};
        ASSERT_TRUE(ms::test::makeEntitlementCert("ent-7", "acme", "7", ENTITLEMENT_DIR + "/7.pem",
                                                  ENTITLEMENT_DIR + "/7-key.pem", options));
        fs::copy_file(ms::test::intermediateCertFile(), INTERMEDIATE_DIR + "/intermediate-chain.pem");
        ASSERT_TRUE(ms::test::makeConsumerCert("0b6c1f5e-3d2a-4c1b-9a8e-7f6d5c4b3a21", "acme",
                                               CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/key.pem"));
        // A stored key the import put back shows only when the archive's
        // differs from it.
        ASSERT_TRUE(ms::test::keysDiffer(CONSUMER_DIR + "/key.pem", m_src + "/key.pem"));
    }

    // Directories named by a UUID in the temporary directory: what an
    // import unpacks into and must remove again.
    static std::size_t unpackingDirs()
    {
        const ms::test::Pattern uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(fs::temp_directory_path()))
            count += uuid.matchesWhole(item.path().filename().string()) ? 1 : 0;
        return count;
    }

    static ProductStatus onlyRecord(const std::list<ProductStatus>& result)
    {
        EXPECT_EQ(result.size(), 1u);
        return result.empty() ? ProductStatus{} : result.front();
    }

    std::string m_src;
};

// The certificate of an entitlement as the server issued it, fetched the
// way the host that holds it would: with its consumer certificate.
web::json::value fetchAsConsumer(const ms::test::TestServer& server, const std::string& certDir)
{
    const std::string url = server.url() + "/api/integrations/candlepin/gateway/consumers/" + UUID + "/certificates";
    const std::string script =
        "import ssl,sys,urllib.request\n"
        "c=ssl.create_default_context(cafile=sys.argv[1])\n"
        "c.load_cert_chain(sys.argv[2],sys.argv[3])\n"
        "sys.stdout.write(urllib.request.urlopen(sys.argv[4],context=c).read().decode())\n";
    const std::string scriptFile = certDir + "/../fetch.py";
    ms::test::writeText(scriptFile, script);
    std::string output;
    const int rc = ms::test::runCommand(std::string(MS_TEST_PYTHON) + " " + scriptFile + " " + server.caFile() +
                                            " " + certDir + "/cert.pem " + certDir + "/key.pem " + url,
                                        &output);
    EXPECT_EQ(rc, 0) << output;
    return rc == 0 ? web::json::value::parse(output) : web::json::value::null();
}

} // namespace

TEST_F(ImportTest, AnotherHostsCertificatesBecomeThisProcesssIdentity)
{
    // The other host: registered as UUID and attached to a pool of product
    // 100; its directories hold what registration and attach stored.
    ms::test::TestServer server;
    ASSERT_TRUE(server.start());
    server.configureClient();
    const std::string other = m_work + "/other";
    ASSERT_TRUE(server.addConsumer(UUID, "acme", other + "/etc/pki/consumer"));
    const std::string pool = server.addPool(
        "acme", web::json::value::parse(R"({"productId": "100", "productName": "MLserver std 12", "quantity": 5})"));
    const auto entitlement = server.issueEntitlement(UUID, pool);
    ASSERT_TRUE(entitlement.is_object());
    const std::string serial = entitlement.at("serial").as_string();
    const auto issued = fetchAsConsumer(server, other + "/etc/pki/consumer");
    ASSERT_TRUE(issued.is_array() && issued.size() == 1) << issued.serialize();
    fs::create_directories(other + "/etc/pki/entitlement");
    fs::create_directories(other + "/etc/pki/intermediate");
    ms::test::writeText(other + "/etc/pki/entitlement/" + serial + ".pem", issued.at(0).at("cert").as_string());
    ms::test::writeText(other + "/etc/pki/entitlement/" + serial + "-key.pem", issued.at(0).at("key").as_string());
    fs::copy_file(ms::test::intermediateCertFile(), other + "/etc/pki/intermediate/intermediate-chain.pem");
    const std::string archive = m_work + "/other-host.tar.gz";
    std::string output;
    ASSERT_EQ(ms::test::runCommand("tar -czf " + archive + " -C " + other + " etc", &output), 0) << output;

    // This host is not registered, and its client has no identity to show.
    EXPECT_EQ(MorvekSubscription::clientStatus().code, ClientStatus::NotRegistered);
    const auto client = Singleton<MorvekSubscription::MorvekLicense>::instance()->client();
    client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, "", ""});
    EXPECT_NE(client->getEntitlementSerialList().status_code(), 200);

    const auto result = MorvekSubscription::import(archive);
    const ProductStatus status = onlyRecord(result);
    EXPECT_EQ(status.code, ProductStatus::Installed) << status.message;
    EXPECT_EQ(status.id, "100");
    EXPECT_EQ(status.name, "MLserver std 12");
    const pki::EntitlementCert imported(ENTITLEMENT_DIR + "/" + serial + ".pem");
    ASSERT_TRUE(imported.isLoaded());
    EXPECT_EQ(status.serial, imported.getSerialNumber());

    // Files land under their own names with fixed modes.
    for (const auto& [path, mode] : std::map<std::string, mode_t>{
             {CONSUMER_DIR + "/cert.pem", 0644},
             {CONSUMER_DIR + "/key.pem", 0600},
             {ENTITLEMENT_DIR + "/" + serial + ".pem", 0644},
             {ENTITLEMENT_DIR + "/" + serial + "-key.pem", 0600},
             {INTERMEDIATE_DIR + "/intermediate-chain.pem", 0644}}) {
        EXPECT_EQ(modeOf(path), mode) << path;
    }
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/key.pem"), ms::test::readText(other + "/etc/pki/consumer/key.pem"));

    // The same process now is that consumer: the status says so, and the
    // next request presents the imported certificate for the imported uuid.
    const ClientStatus clientState = MorvekSubscription::clientStatus();
    EXPECT_EQ(clientState.code, ClientStatus::Registered);
    EXPECT_EQ(clientState.details, (std::map<std::string, std::string>{{"uuid", UUID}}));
    server.clearRequests();
    const auto reply = client->getEntitlementSerialList();
    ASSERT_EQ(reply.status_code(), 200);
    const auto serials = reply.extract_json().get();
    ASSERT_TRUE(serials.is_array() && serials.size() == 1) << serials.serialize();
    EXPECT_EQ(serials.at(0).at("serial").as_string(), serial);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].clientCN, UUID);
    EXPECT_NE(requests[0].path.find("/consumers/" + UUID + "/"), std::string::npos);

    EXPECT_NE(logged().find("Successful import"), std::string::npos);
    EXPECT_NE(eventLine("import", "Successful import"), "");
}

// The archive another host makes of its certificate directories with tar,
// as the README shows, imports whole.
TEST_F(ImportTest, TarOfTheCertificateDirectories)
{
    const std::string pki = m_work + "/other/etc/pki";
    for (const auto& [from, to] : std::map<std::string, std::string>{
             {"chain.pem", "intermediate/intermediate-chain.pem"},
             {"5.pem", "entitlement/5.pem"},
             {"5-key.pem", "entitlement/5-key.pem"},
             {"cert.pem", "consumer/cert.pem"},
             {"key.pem", "consumer/key.pem"}}) {
        fs::create_directories(fs::path(pki + "/" + to).parent_path());
        fs::copy_file(m_src + "/" + from, pki + "/" + to);
    }
    const std::string archive = m_work + "/subscription.tar.gz";
    std::string output;
    ASSERT_EQ(ms::test::runCommand("tar -czf " + archive + " -C " + pki + " entitlement intermediate consumer", &output),
              0)
        << output;

    const auto result = MorvekSubscription::import(archive);

    const ProductStatus status = onlyRecord(result);
    EXPECT_EQ(status.code, ProductStatus::Installed) << status.message;
    EXPECT_EQ(status.id, "100");
    for (const char* name : {"intermediate/intermediate-chain.pem", "entitlement/5.pem",
                                    "entitlement/5-key.pem", "consumer/cert.pem", "consumer/key.pem"})
        EXPECT_EQ(ms::test::readText(std::string("/etc/pki/") + name), ms::test::readText(pki + "/" + name)) << name;
}

// The largest host the import is made for, its archive made as the
// README's tar recipe makes it: the three directories by their relative
// names, each followed by its files. Every entitlement carries the same
// certificate and key bytes under a name of its own, which costs the
// import the same as distinct ones while the test makes only one.
TEST_F(ImportTest, ArchiveOfTheLargestHostImportsWhole)
{
#if defined(__SANITIZE_ADDRESS__)
    // Every file's checks take a minute together there, and add nothing
    // that a smaller import does not show; ExtractArchive.MemberCountBound
    // holds the bound itself in the instrumented build.
    GTEST_SKIP() << "the whole import of the largest host runs in the normal build only";
#endif
    namespace archive = ms::test::archive;
    const std::string cert = ms::test::readText(m_src + "/5.pem");
    const std::string key = ms::test::readText(m_src + "/5-key.pem");
    const std::size_t count = utils::ARCHIVE_ENTITLEMENT_CAPACITY;
    std::vector<archive::Entry> list{archive::dir("entitlement", 0755)};
    for (std::size_t serial = 1; serial <= count; ++serial) {
        list.push_back(archive::file("entitlement/" + std::to_string(serial) + ".pem", 0644, cert));
        list.push_back(archive::file("entitlement/" + std::to_string(serial) + "-key.pem", 0600, key));
    }
    list.push_back(archive::dir("intermediate", 0755));
    list.push_back(archive::file("intermediate/intermediate-chain.pem", 0644, ms::test::readText(m_src + "/chain.pem")));
    list.push_back(archive::dir("consumer", 0755));
    list.push_back(archive::file("consumer/cert.pem", 0644, ms::test::readText(m_src + "/cert.pem")));
    list.push_back(archive::file("consumer/key.pem", 0600, ms::test::readText(m_src + "/key.pem")));
    const std::string path = m_work + "/subscription.tar.gz";
    archive::writeArchive(path, list);

    const auto start = std::chrono::steady_clock::now();
    const auto result = MorvekSubscription::import(path);
    const auto took = std::chrono::steady_clock::now() - start;

    // Well within the test's timeout on a busy machine; a reading of the
    // directory per product took minutes.
    EXPECT_LT(took, std::chrono::seconds(90));
    ASSERT_EQ(result.size(), count) << (result.empty() ? "" : result.front().message) << "\n" << logged();
    std::size_t installed = 0;
    for (const auto& status : result)
        installed += status.code == ProductStatus::Installed && status.id == "100" ? 1 : 0;
    EXPECT_EQ(installed, count);
    std::size_t files = 0;
    for (const auto& item : fs::directory_iterator(ENTITLEMENT_DIR))
        files += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2 * count);
    const std::string last = std::to_string(count);
    EXPECT_EQ(ms::test::readText(ENTITLEMENT_DIR + "/" + last + ".pem"), cert);
    EXPECT_EQ(ms::test::readText(ENTITLEMENT_DIR + "/" + last + "-key.pem"), key);
    EXPECT_EQ(modeOf(ENTITLEMENT_DIR + "/" + last + "-key.pem"), 0600u);
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/cert.pem"), ms::test::readText(m_src + "/cert.pem"));
    EXPECT_NE(logged().find("Successful import"), std::string::npos);
    EXPECT_EQ(unpackingDirs(), 0u);
}

TEST_F(ImportTest, ArchiveModesAndOwnersAreNeverInstalled)
{
    // Set-id bits, a world-writable key and a foreign owner in the archive.
    auto list = validEntries();
    for (auto& item : list) {
        item["mode"] = web::json::value::number(06777);
        item["uid"] = web::json::value::number(1234);
        item["gid"] = web::json::value::number(1234);
    }
    list[2]["mode"] = web::json::value::number(0666);
    const std::string archive = makeArchive(entries(list));

    const auto result = MorvekSubscription::import(archive);
    EXPECT_EQ(onlyRecord(result).code, ProductStatus::Installed);

    for (const auto& [path, mode] : std::map<std::string, mode_t>{
             {CONSUMER_DIR + "/cert.pem", 0644},
             {CONSUMER_DIR + "/key.pem", 0600},
             {ENTITLEMENT_DIR + "/5.pem", 0644},
             {ENTITLEMENT_DIR + "/5-key.pem", 0600},
             {INTERMEDIATE_DIR + "/intermediate-chain.pem", 0644}}) {
        EXPECT_EQ(modeOf(path), mode) << path;
        const auto entry = snapshot(fs::path(path).parent_path().string()).at(path);
        EXPECT_EQ(entry.uid, 0u) << path;
    }
    EXPECT_EQ(unpackingDirs(), 0u);
}

// What is judged is what is installed: a file that another takes the path
// of right after the import read it is installed as it was read and
// checked, with the mode chosen for it. The consumer key is checked
// against its certificate in the bytes that are stored.
TEST_F(ImportTest, WhatIsJudgedIsWhatIsInstalled)
{
    struct Case {
        const char* name;
        std::string swapped;  // the file whose path another takes
        std::string target;   // where it is stored
        std::string original; // its content in the archive
        std::string intruder; // the file that takes its path
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"a certificate, swapped for a key", "5.pem", ENTITLEMENT_DIR + "/5.pem", m_src + "/5.pem",
         m_src + "/5-key.pem", 0644},
        {"the consumer key, swapped for one of another pair", "key.pem", CONSUMER_DIR + "/key.pem",
         m_src + "/key.pem", m_src + "/5-key.pem", 0600},
    };
    const std::string archive = makeArchive(entries(validEntries()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(ms::test::readText(c.intruder), ms::test::readText(c.original)) << "the swap would change nothing";
        ms::test::swap_after_read::arm(fs::temp_directory_path().string(), c.swapped, ms::test::readText(c.intruder));
        const size_t logBefore = logged().size();

        const auto result = MorvekSubscription::import(archive);

        ASSERT_EQ(ms::test::swap_after_read::disarm(), 1) << "the file was never swapped";
        for (const ProductStatus& status : result)
            EXPECT_NE(status.code, ProductStatus::Error) << status.message;
        EXPECT_NE(logged().find("Successful import", logBefore), std::string::npos) << logged().substr(logBefore);
        EXPECT_EQ(ms::test::readText(c.target), ms::test::readText(c.original));
        EXPECT_EQ(modeOf(c.target), c.mode);
    }
    EXPECT_EQ(unpackingDirs(), 0u);
}

struct HostileCase {
    const char* name;
    std::vector<web::json::value> (*extra)(const std::string& src);
    const char* message;
    const char* logged;
    const char* without = nullptr; // a valid entry left out of the archive
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImportRefused : public ImportTest, public ::testing::WithParamInterface<HostileCase> {};

// Hostile entries come after valid ones, so an import that installed as it
// went would already have replaced stored files.
TEST_P(ImportRefused, LeavesEverythingStoredAsItWas)
{
    storeExisting();
    const auto before = snapshot("/etc/pki");
    std::vector<web::json::value> list;
    for (const auto& item : validEntries()) {
        if (!GetParam().without || item.at("name").as_string() != GetParam().without)
            list.push_back(item);
    }
    for (const auto& item : GetParam().extra(m_src))
        list.push_back(item);
    const std::string archive = makeArchive(entries(list));

    const ProductStatus status = onlyRecord(MorvekSubscription::import(archive));
    EXPECT_EQ(status.code, ProductStatus::Error);
    EXPECT_EQ(status.message, GetParam().message);
    EXPECT_EQ(status.id, "");

    EXPECT_EQ(snapshot("/etc/pki"), before);
    EXPECT_FALSE(fs::exists("/etc/escaped.pem"));
    EXPECT_NE(logged().find(GetParam().logged), std::string::npos) << logged();
    EXPECT_NE(eventLine("import", GetParam().logged), "");
    // The stored identity is still the one this process reports.
    EXPECT_EQ(MorvekSubscription::clientStatus().details,
              (std::map<std::string, std::string>{{"uuid", "0b6c1f5e-3d2a-4c1b-9a8e-7f6d5c4b3a21"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Services, ImportRefused,
    ::testing::Values(
        HostileCase{"SymbolicLinkToStoredKey",
                    [](const std::string&) {
                        return std::vector<web::json::value>{
                            linkEntry("etc/pki/entitlement/6-key.pem", "symlink", "/etc/pki/entitlement/7-key.pem")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"HardLink",
                    [](const std::string&) {
                        return std::vector<web::json::value>{
                            linkEntry("etc/pki/entitlement/6.pem", "hardlink", "etc/pki/entitlement/5.pem")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"DotDotOutOfTheUnpackingDirectory",
                    [](const std::string& src) {
                        return std::vector<web::json::value>{fileEntry("../../etc/escaped.pem", src + "/5.pem"),
                                                             fileEntry("../../etc/pki/entitlement/7.pem", src + "/5.pem")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"AbsoluteName",
                    [](const std::string& src) {
                        return std::vector<web::json::value>{fileEntry("/etc/pki/entitlement/7.pem", src + "/5.pem")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"DeviceNode",
                    [](const std::string&) {
                        return std::vector<web::json::value>{specialEntry("etc/pki/entitlement/6.pem", "chr")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"Fifo",
                    [](const std::string&) {
                        return std::vector<web::json::value>{specialEntry("etc/pki/consumer/key.pem", "fifo")};
                    },
                    "Cannot extract archive", "Cannot extract"},
        HostileCase{"EntitlementThatIsNoCertificate",
                    [](const std::string&) {
                        return std::vector<web::json::value>{textEntry("etc/pki/entitlement/7.pem", "<html>502</html>\n")};
                    },
                    "Archive contains invalid certificates or keys", "etc/pki/entitlement/7.pem"},
        HostileCase{"KeyFileHoldingACertificate",
                    [](const std::string& src) {
                        return std::vector<web::json::value>{fileEntry("etc/pki/entitlement/7-key.pem", src + "/5.pem")};
                    },
                    "Archive contains invalid certificates or keys", "etc/pki/entitlement/7-key.pem"},
        HostileCase{"ConsumerCertificateCutShort",
                    [](const std::string&) {
                        return std::vector<web::json::value>{
                            textEntry("etc/pki/consumer/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n")};
                    },
                    "Archive contains invalid certificates or keys", "etc/pki/consumer/cert.pem"},
        // The consumer identity is stored only whole: a certificate with the
        // key that belongs to it, as the registration stores it.
        HostileCase{"ConsumerKeyOfAnotherIdentity",
                    [](const std::string& src) {
                        return std::vector<web::json::value>{
                            fileEntry("etc/pki/consumer/key.pem", src + "/5-key.pem", 0600)};
                    },
                    "Archive contains invalid certificates or keys", "The certificate does not belong to the private key"},
        HostileCase{"ConsumerCertificateWithoutKey",
                    [](const std::string&) { return std::vector<web::json::value>{}; },
                    "Archive contains invalid certificates or keys",
                    "the archive has no consumer key for its certificate", "etc/pki/consumer/key.pem"},
        HostileCase{"ConsumerKeyWithoutCertificate",
                    [](const std::string&) { return std::vector<web::json::value>{}; },
                    "Archive contains invalid certificates or keys",
                    "the archive has no consumer certificate for its key", "etc/pki/consumer/cert.pem"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a directory that cannot take the files -----------------------------------

enum class Fault { Full, OnePageLeft, ReadOnly, TargetIsADirectory };

struct FaultCase {
    const char* name;
    Fault fault;
    std::string dir;        // the directory that fails
    std::string blocked;    // TargetIsADirectory: the target that is a directory
    bool removeIntermediate; // the intermediate directory does not exist before
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImportFaults : public ImportTest, public ::testing::WithParamInterface<FaultCase> {};

// The full or read-only directory is each of the three the import writes,
// and a rename that fails after others succeeded: whatever the import
// had replaced comes back, and the record says it failed.
TEST_P(ImportFaults, LeavesTheWholeOldStateAndSaysSo)
{
    const FaultCase& c = GetParam();
    storeExisting();
    if (c.removeIntermediate)
        fs::remove_all(INTERMEDIATE_DIR);
    if (!c.blocked.empty()) {
        fs::remove(c.blocked);
        fs::create_directories(c.blocked);
    }
    const std::string archive = makeArchive(entries(validEntries()));

    std::optional<ms::test::FaultyDir> faulty;
    if (c.fault != Fault::TargetIsADirectory) {
        faulty.emplace(
            ms::test::FaultyDir::failing(c.dir, c.fault == Fault::ReadOnly, c.fault == Fault::OnePageLeft ? 1 : 0));
        ASSERT_TRUE(faulty->mounted());
    }
    const auto before = ms::test::snapshotTree("/etc/pki");

    const ProductStatus status = onlyRecord(MorvekSubscription::import(archive));

    EXPECT_EQ(ms::test::describeDifference(before, ms::test::snapshotTree("/etc/pki")), "");
    EXPECT_EQ(status.code, ProductStatus::Error);
    EXPECT_EQ(status.message, "Error on import files to system directories");
    EXPECT_NE(logged().find("Error on import files to system directories: "), std::string::npos) << logged();
    EXPECT_NE(eventLine("import", "Error on import files to system directories"), "");
    // The identity in use is the one on disk, the old one.
    EXPECT_EQ(MorvekSubscription::clientStatus().details,
              (std::map<std::string, std::string>{{"uuid", "0b6c1f5e-3d2a-4c1b-9a8e-7f6d5c4b3a21"}}));
    EXPECT_EQ(unpackingDirs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ImportFaults,
    ::testing::Values(FaultCase{"IntermediateFull", Fault::Full, INTERMEDIATE_DIR, "", false},
                      FaultCase{"IntermediateReadOnly", Fault::ReadOnly, INTERMEDIATE_DIR, "", false},
                      FaultCase{"EntitlementFull", Fault::Full, ENTITLEMENT_DIR, "", false},
                      FaultCase{"EntitlementOnePageLeft", Fault::OnePageLeft, ENTITLEMENT_DIR, "", false},
                      FaultCase{"EntitlementReadOnly", Fault::ReadOnly, ENTITLEMENT_DIR, "", false},
                      FaultCase{"ConsumerFull", Fault::Full, CONSUMER_DIR, "", false},
                      FaultCase{"ConsumerOnePageLeft", Fault::OnePageLeft, CONSUMER_DIR, "", false},
                      FaultCase{"ConsumerReadOnly", Fault::ReadOnly, CONSUMER_DIR, "", false},
                      // Every other file is renamed into place before this one fails.
                      FaultCase{"LastTargetIsADirectory", Fault::TargetIsADirectory, CONSUMER_DIR,
                                CONSUMER_DIR + "/key.pem", false},
                      FaultCase{"LastTargetIsADirectoryAndADirectoryIsNew", Fault::TargetIsADirectory,
                                CONSUMER_DIR, CONSUMER_DIR + "/key.pem", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- archive bounds -------------------------------------------------------------

struct BoundCase {
    const char* name;
    std::vector<ms::test::archive::Entry> (*entries)();
    const char* reason; // in the logged extraction failure
};

void PrintTo(const BoundCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImportBounds : public ImportTest, public ::testing::WithParamInterface<BoundCase> {};


// An archive of a few hundred KiB that unpacks far beyond the bounds, of
// size or of members, is refused like any other: nothing stored, nothing
// left in the temporary directory, the process never holds the unpacked
// data, and the refusal comes quickly.
TEST_P(ImportBounds, OversizedArchiveIsRefusedWithBoundedMemory)
{
    storeExisting();
    auto list = GetParam().entries();
    for (const auto& [name, source] : std::vector<std::pair<std::string, std::string>>{
             {"etc/pki/intermediate/intermediate-chain.pem", m_src + "/chain.pem"},
             {"etc/pki/entitlement/5.pem", m_src + "/5.pem"},
             {"etc/pki/entitlement/5-key.pem", m_src + "/5-key.pem"}})
        list.insert(list.begin(), ms::test::archive::file(name, 0644, ms::test::readText(source)));
    const std::string archive = m_work + "/big.tar.gz";
    ms::test::archive::writeArchive(archive, list);
    ASSERT_LT(fs::file_size(archive), 1024u * 1024u);
    const auto before = ms::test::snapshotTree("/etc/pki");
    const long peakBefore = ms::test::peakResidentKiB();

    const auto start = std::chrono::steady_clock::now();
    const ProductStatus status = onlyRecord(MorvekSubscription::import(archive));

    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * ms::test::TIME_SCALE));
    EXPECT_LT(ms::test::peakResidentKiB() - peakBefore, ms::test::PEAK_GROWTH_LIMIT_KIB) << "KiB more at the peak";
    EXPECT_EQ(status.code, ProductStatus::Error);
    EXPECT_EQ(status.message, "Cannot extract archive");
    EXPECT_NE(logged().find(GetParam().reason), std::string::npos) << logged();
    EXPECT_EQ(ms::test::describeDifference(before, ms::test::snapshotTree("/etc/pki")), "");
    EXPECT_EQ(unpackingDirs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ImportBounds,
    ::testing::Values(
        BoundCase{"OneFileAboveTheBound",
                  [] {
                      return std::vector<ms::test::archive::Entry>{
                          ms::test::archive::filled("etc/pki/entitlement/9.pem", 96u << 20)};
                  },
                  "files larger than 1048576 bytes are not allowed"},
        BoundCase{"ManyFilesAboveTheTotal",
                  [] {
                      std::vector<ms::test::archive::Entry> list;
                      for (int i = 0; i < 70; ++i)
                          list.push_back(ms::test::archive::filled("etc/pki/entitlement/" + std::to_string(100 + i) +
                                                                       ".pem",
                                                                   1000u * 1000u));
                      return list;
                  },
                  "archives that unpack to more than 67108864 bytes are not allowed"},
        // Each a file of the import's classes, most of them certificates it
        // would check.
        BoundCase{"ManyEmptyMembers",
                  [] {
                      std::vector<ms::test::archive::Entry> list;
                      for (int i = 0; i < 50000; ++i)
                          list.push_back(ms::test::archive::file(
                              "etc/pki/entitlement/" + std::to_string(1000 + i) + ".pem", 0644, ""));
                      return list;
                  },
                  "archives of more than 10064 members are not allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The event of a failed temporary directory carries the logged reason.
TEST_F(ImportTest, NoTemporaryDirectoryIsReportedWithItsReason)
{
    const std::string readOnly = ms::test::makeTempDir("read-only");
    ASSERT_EQ(ms::test::runCommand("mount -t tmpfs -o ro,mode=0755 ms-ro " + readOnly), 0);
    const std::string archive = makeArchive(entries(validEntries()));
    const std::string tmp = std::getenv("TMPDIR");
    setenv("TMPDIR", readOnly.c_str(), 1);

    const ProductStatus status = onlyRecord(MorvekSubscription::import(archive));

    setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(status.code, ProductStatus::Error);
    EXPECT_EQ(status.message, "Cannot create temporary directory");
    const std::string reason = "Cannot create temporary directory " + readOnly + "/";
    EXPECT_NE(logged().find(reason), std::string::npos) << logged();
    const std::string event = eventLine("import", reason);
    EXPECT_NE(event.find("Read-only file system"), std::string::npos) << event;
}

struct EdgeCase {
    const char* name;
    // Entries of the archive; empty: the archive is not made at all.
    std::vector<web::json::value> (*entries)(const std::string& src);
    const char* archiveName;
    const char* message; // nullptr: success with no record
    std::vector<std::string> logged;
    std::vector<std::string> installed;
};

void PrintTo(const EdgeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImportEdges : public ImportTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ImportEdges, ResultLogAndInstalledFiles)
{
    const EdgeCase& c = GetParam();
    // An expired entitlement, for the case that names it.
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"100", "MLserver std 12", "12", "x86_64"};
    options.validity = {"20200101000000Z", "20210101000000Z"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-9", "acme", "9", m_src + "/9.pem", m_src + "/9-key.pem", options));
    std::string archive = m_work + "/" + c.archiveName;
    const auto list = c.entries(m_src);
    if (!list.empty())
        archive = makeArchive(entries(list), c.archiveName);

    const auto result = MorvekSubscription::import(archive);
    if (c.message) {
        const ProductStatus status = onlyRecord(result);
        EXPECT_EQ(status.code, ProductStatus::Error);
        EXPECT_EQ(status.message, c.message);
    } else {
        EXPECT_TRUE(result.empty());
    }
    for (const auto& line : c.logged) {
        const std::string expected = fmt::format(line, archive);
        EXPECT_NE(logged().find(expected), std::string::npos) << expected << "\n" << logged();
    }
    std::vector<std::string> present;
    for (const auto& [path, entry] : snapshot("/etc/pki"))
        if (entry.type == "file")
            present.push_back(path);
    EXPECT_EQ(present, c.installed);
    EXPECT_EQ(unpackingDirs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ImportEdges,
    ::testing::Values(
        EdgeCase{"ZipName",
                 [](const std::string& src) {
                     return std::vector<web::json::value>{fileEntry("entitlement/5.pem", src + "/5.pem")};
                 },
                 "data.zip", "Wrong file extension", {"Wrong file {} extension"}, {}},
        EdgeCase{"UpperCaseExtension",
                 [](const std::string& src) {
                     return std::vector<web::json::value>{fileEntry("entitlement/5.pem", src + "/5.pem")};
                 },
                 "data.TAR.GZ", "Wrong file extension", {"Wrong file {} extension"}, {}},
        EdgeCase{"MissingArchive", [](const std::string&) { return std::vector<web::json::value>{}; },
                 "a.tar.gz", "Cannot extract archive", {"Cannot extract {0}: {0} does not exist"}, {}},
        EdgeCase{"OnlyDirectories",
                 [](const std::string&) {
                     return std::vector<web::json::value>{specialEntry("etc/pki/entitlement", "dir")};
                 },
                 "empty.tar.gz", "Archive is empty", {"Archive {} is empty"}, {}},
        EdgeCase{"NoIntermediateDirectory",
                 [](const std::string& src) {
                     return std::vector<web::json::value>{fileEntry("etc/pki/entitlement/5.pem", src + "/5.pem"),
                                                          fileEntry("etc/pki/entitlement/5-key.pem", src + "/5-key.pem")};
                 },
                 "x.tar.gz", "Archive does not contain necessary files",
                 {"Archive {} does not contain intermediate certificates"}, {}},
        EdgeCase{"EntitlementInASubdirectoryIsIgnored",
                 [](const std::string& src) {
                     return std::vector<web::json::value>{
                         fileEntry("entitlement/sub/5.pem", src + "/5.pem"),
                         fileEntry("intermediate/intermediate-chain.pem", src + "/chain.pem")};
                 },
                 "x.tar.gz", "Archive does not contain necessary files",
                 {"Archive {} does not contain entitlement certificates"}, {}},
        EdgeCase{"ExpiredEntitlementIsCopiedButReportsNothing",
                 [](const std::string& src) {
                     return std::vector<web::json::value>{
                         fileEntry("backup/entitlement/9.pem", src + "/9.pem"),
                         fileEntry("backup/entitlement/9-key.pem", src + "/9-key.pem"),
                         fileEntry("backup/intermediate/intermediate-chain.pem", src + "/chain.pem"),
                         textEntry("backup/README", "not a certificate, not imported\n")};
                 },
                 "x.tar.gz", nullptr, {"Successful import"},
                 {"/etc/pki/entitlement/9-key.pem", "/etc/pki/entitlement/9.pem",
                  "/etc/pki/intermediate/intermediate-chain.pem"}}),
    [](const auto& info) { return std::string(info.param.name); });
