// Attach and auto-attach against the test server: the requests in their
// order, the files the attach writes, and every way it can stop.
#include "foundation/root.h"
#include "foundation/singleton.h"
#include "morvek-subscription/morvek_subscription.h"
#include "pki/key_pair.h"
#include "service_fixture.h"
#include "services/attach_service.h"
#include "stores/installed_product_manager.h"
#include "support/faulty_dir.h"
#include "support/timing.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::AttachService;
using MorvekSubscription::AttachStatus;
using MorvekSubscription::AutoAttachStatus;
using MorvekSubscription::ProductStatus;
using Mode = ms::test::Misbehaviour::Mode;

namespace {

const std::string PREFIX = "/api/integrations/candlepin/gateway";

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

class Attach : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        installProduct("501", "MLServer Standard 12");
        web::json::value offer = pool("pool-1", "501", "MLServer Standard 12");
        offer["providedProducts"] = web::json::value::array(
            {product("501", "MLServer Standard 12"), product("601", "MLAddon Basic 12")});
        ASSERT_FALSE(server.addPool(OWNER, offer).empty());
    }

    // The serials of the consumer's entitlements on the server.
    std::vector<std::string> serverSerials()
    {
        std::vector<std::string> serials;
        const auto state = server.state();
        for (const auto& entitlement : state.at("entitlements").as_array())
            serials.push_back(entitlement.at("serial").as_string());
        return serials;
    }
};

const std::vector<std::string> FULL_SEQUENCE = {
    "GET /consumers/" + std::string(ServiceTest::UUID) + "/entitlements",
    "GET /owners/org1/pools",
    "POST /consumers/" + std::string(ServiceTest::UUID) + "/entitlements",
    "GET /consumers/" + std::string(ServiceTest::UUID) + "/certificates/serials",
    "GET /consumers/" + std::string(ServiceTest::UUID) + "/certificates",
};

TEST_F(Attach, AttachesAndStoresTheNewCertificateAndKey)
{
    const AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Attached);
    EXPECT_EQ(status.message, "Successfully attached to pool pool-1");
    EXPECT_EQ(status.productIds, (std::set<std::string>{"501", "601"}));
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(requestLines(), FULL_SEQUENCE);
    for (const auto& request : server.requests())
        EXPECT_EQ(request.clientCN, UUID) << request.path;
    EXPECT_EQ(server.requests()[2].query, "pool=pool-1");

    const auto serials = serverSerials();
    ASSERT_EQ(serials.size(), 1u);
    const std::string cert = ENTITLEMENT_DIR + "/" + serials[0] + ".pem";
    const std::string key = ENTITLEMENT_DIR + "/" + serials[0] + "-key.pem";
    EXPECT_EQ(filesIn(ENTITLEMENT_DIR), (std::set<std::string>{fs::path(cert).filename().string(),
                                                               fs::path(key).filename().string()}));
    EXPECT_EQ(modeOf(cert), 0644u);
    EXPECT_EQ(modeOf(key), 0600u);

    const ProductStatus product = MorvekSubscription::productStatus("501");
    EXPECT_EQ(product.code, ProductStatus::Installed);
    EXPECT_EQ(product.serial, serials[0]);

    const std::string event = ms::test::waitForSyslog("action='attach'");
    EXPECT_NE(event.find("type=SUBSCRIPTION action='attach' pool_id='pool-1'"), std::string::npos)
        << event;
    EXPECT_EQ(event.find("text="), std::string::npos) << event;
}

// Certificates the host already has are not fetched again; every missing
// one is, in a decimal listing too.
TEST_F(Attach, DownloadsOnlyTheMissingCertificates)
{
    ASSERT_TRUE(server.setSerialForm("decimal"));
    ASSERT_FALSE(server.addPool(OWNER, pool("pool-2", "701", "MLOther Basic 12")).empty());
    ASSERT_FALSE(server.issueEntitlement(UUID, "pool-2").is_null());
    ASSERT_FALSE(server.issueEntitlement(UUID, "pool-2").is_null());
    const auto before = serverSerials();
    ASSERT_EQ(before.size(), 2u);
    // The first one is on the host already, under its hexadecimal name.
    const std::string hexName =
        std::string(40, '0') + fmt::format("{:X}", std::stoull(before[0]));
    ms::test::writeText(ENTITLEMENT_DIR + "/" + hexName.substr(hexName.size() - 40) + ".pem",
                        "placeholder");

    const AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Attached);
    EXPECT_TRUE(status.details.empty());
    const auto after = serverSerials();
    ASSERT_EQ(after.size(), 3u);
    std::vector<std::string> fetched;
    for (const auto& request : server.requests()) {
        if (request.path == PREFIX + "/consumers/" + UUID + "/certificates")
            fetched.push_back(request.query);
    }
    std::vector<std::string> expected = {"serials=" + after[1], "serials=" + after[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fetched, expected);
    EXPECT_TRUE(fs::exists(ENTITLEMENT_DIR + "/" + after[2] + ".pem"));
    EXPECT_TRUE(fs::exists(ENTITLEMENT_DIR + "/" + after[1] + "-key.pem"));
}

TEST_F(Attach, HeldPoolIsRefusedBeforeTheListing)
{
    ASSERT_FALSE(server.issueEntitlement(UUID, "pool-1").is_null());
    server.clearRequests();

    const AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Failed);
    EXPECT_EQ(status.message, "The product corresponding to the pool has already been activated");
    EXPECT_EQ(requestLines(), std::vector<std::string>(FULL_SEQUENCE.begin(), FULL_SEQUENCE.begin() + 1));
}

TEST_F(Attach, PoolMissingFromTheListingIsNotRequested)
{
    for (const std::string& id : {std::string("pool-9"), std::string()}) {
        server.clearRequests();
        const AttachStatus status = MorvekSubscription::attach(id);
        EXPECT_EQ(status.code, AttachStatus::Failed);
        EXPECT_EQ(status.message, "Could not find pool " + id + " in server response");
        EXPECT_EQ(requestLines(),
                  std::vector<std::string>(FULL_SEQUENCE.begin(), FULL_SEQUENCE.begin() + 2));
    }
    EXPECT_TRUE(filesIn(ENTITLEMENT_DIR).empty());
}

TEST_F(Attach, RefusedWithoutPrivilegesOrRegistration)
{
    utils::setIsRoot([] { return false; });
    AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Failed);
    EXPECT_EQ(status.message, "Insufficient user privileges (use sudo)");

    utils::setIsRoot([] { return true; });
    fs::remove(CONSUMER_DIR + "/cert.pem");
    status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Failed);
    EXPECT_EQ(status.message, "The system is not registered");
    EXPECT_TRUE(server.requests().empty());
    const std::string event = ms::test::waitForSyslog("action='attach'");
    EXPECT_NE(event.find("pool_id='pool-1' text='The system is not registered'"), std::string::npos)
        << event;
}

// The server refuses the entitlement: its text, no files, no event.
TEST_F(Attach, ServerRefusalGivesItsText)
{
    ASSERT_TRUE(server.misbehave(rule(Mode::Status, "POST", "/entitlements$",
                                      R"({"displayMessage": "No subscriptions are left"})", 403)));
    AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Failed);
    EXPECT_EQ(status.message, "Server response: No subscriptions are left");

    // An error page that is not JSON is a failure all the same.
    ASSERT_TRUE(server.clearMisbehaviour());
    ASSERT_TRUE(server.misbehave(rule(Mode::Raw, "POST", "/entitlements$", "<html>", 502)));
    status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Failed);
    EXPECT_FALSE(status.message.empty());
    EXPECT_TRUE(filesIn(ENTITLEMENT_DIR).empty());
}

struct BrokenStepCase {
    const char* name;
    Mode mode;
    const char* method;
    const char* path;
    const char* body;
    int code;                // the attach's code
    const char* message;     // expected message (empty: the success message)
    bool downloading;        // the "downloading" detail is set
    std::size_t requests;    // how many requests were sent
};

void PrintTo(const BrokenStepCase& c, std::ostream* out)
{
    *out << c.name;
}

class AttachBrokenStep : public Attach, public ::testing::WithParamInterface<BrokenStepCase> {};

// A request that gets no answer, or a reply of the wrong shape, at each
// step: the attach returns at once with that step's failure, and a
// certificate that was not stored is never reported as stored.
TEST_P(AttachBrokenStep, StopsWithThatStepsFailure)
{
    const BrokenStepCase& c = GetParam();
    ASSERT_TRUE(server.misbehave(rule(c.mode, c.method, c.path, c.body ? c.body : "")));

    const auto started = std::chrono::steady_clock::now();
    const AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20 * ms::test::TIME_SCALE));

    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, *c.message ? std::string(c.message)
                                         : std::string("Successfully attached to pool pool-1"));
    EXPECT_EQ(status.details.count("downloading"), c.downloading ? 1u : 0u);
    if (c.downloading) {
        EXPECT_EQ(status.details.at("downloading"),
                  "Failed to download certificates during attaching to pool with ID pool-1 "
                  "Cancel command");
    }
    EXPECT_EQ(requestLines().size(), c.requests);
    EXPECT_TRUE(filesIn(ENTITLEMENT_DIR).empty());
}

const char* const UNEXPECTED = "The server's reply has an unexpected form";

INSTANTIATE_TEST_SUITE_P(
    Services, AttachBrokenStep,
    ::testing::Values(
        BrokenStepCase{"EntitlementListNoAnswer", Mode::Close, "GET", "/entitlements$", nullptr,
                       AttachStatus::Failed, "Failed to connect to server", false, 1},
        BrokenStepCase{"EntitlementListWrongShape", Mode::WrongType, "GET", "/entitlements$",
                       R"({"pool_id": "pool-1"})", AttachStatus::Failed, UNEXPECTED, false, 1},
        BrokenStepCase{"PoolListingNoAnswer", Mode::Close, "GET", "/pools$", nullptr,
                       AttachStatus::Failed, "Could not find pool pool-1 in server response",
                       false, 2},
        BrokenStepCase{"CreationNoAnswer", Mode::Close, "POST", "/entitlements$", nullptr,
                       AttachStatus::Failed, "Failed to connect to server", false, 3},
        BrokenStepCase{"SerialListNoAnswer", Mode::Close, "GET", "/serials$", nullptr,
                       AttachStatus::Attached, "", true, 4},
        BrokenStepCase{"SerialListWrongShape", Mode::WrongType, "GET", "/serials$",
                       R"({"serial": 1})", AttachStatus::Attached, "", true, 4},
        BrokenStepCase{"CertificateNoAnswer", Mode::Close, "GET", "/certificates$", nullptr,
                       AttachStatus::Attached, "", true, 5},
        BrokenStepCase{"CertificateEmptyArray", Mode::WrongType, "GET", "/certificates$", "[]",
                       AttachStatus::Attached, "", true, 5},
        BrokenStepCase{"CertificateDoesNotParse", Mode::WrongType, "GET", "/certificates$",
                       R"([{"cert": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                            "key": "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}])",
                       AttachStatus::Attached, "", true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// --- an entitlement directory that cannot take the files ---------------------

enum class Fault { Full, OnePageLeft, ReadOnly, CertificateIsADirectory };

struct FaultCase {
    const char* name;
    Fault fault;
    std::size_t storedPairs; // of the two serials the attach fetches
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class AttachFaults : public Attach, public ::testing::WithParamInterface<FaultCase> {};

// The attach fetches two certificates: one of an entitlement issued
// earlier and the new one. A full or read-only directory, or a certificate
// that cannot be renamed into place after its key was, leaves every file
// the host had as it was and stores each certificate with its key or not
// at all; a pair that is missing is reported.
TEST_P(AttachFaults, StoresEachCertificateWithItsKeyOrNeither)
{
    const FaultCase& c = GetParam();
    entitle("0A0B0C", "501", "MLServer Standard 12");
    ASSERT_FALSE(server.addPool(OWNER, pool("pool-2", "701", "MLOther Basic 12")).empty());
    const auto earlier = server.issueEntitlement(UUID, "pool-2");
    ASSERT_TRUE(earlier.is_object());
    const std::string earlierSerial = earlier.at("serial").as_string();
    if (c.fault == Fault::CertificateIsADirectory) {
        // The key of that serial from some earlier attempt: kept as it is.
        fs::create_directory(ENTITLEMENT_DIR + "/" + earlierSerial + ".pem");
        ms::test::writeText(ENTITLEMENT_DIR + "/" + earlierSerial + "-key.pem", "OLD KEY");
    }
    std::optional<ms::test::FaultyDir> faulty;
    if (c.fault != Fault::CertificateIsADirectory) {
        faulty.emplace(ms::test::FaultyDir::failing(ENTITLEMENT_DIR, c.fault == Fault::ReadOnly,
                                                    c.fault == Fault::OnePageLeft ? 1 : 0));
        ASSERT_TRUE(faulty->mounted());
    }
    const auto before = ms::test::snapshotTree(ENTITLEMENT_DIR);

    const AttachStatus status = MorvekSubscription::attach("pool-1");

    const auto after = ms::test::snapshotTree(ENTITLEMENT_DIR);
    for (const auto& [name, entry] : before) {
        const auto found = after.find(name);
        EXPECT_TRUE(found != after.end() && found->second == entry)
            << name << " changed:\n" << ms::test::describeDifference(before, after);
    }
    std::size_t pairs = 0;
    for (const auto& [name, entry] : after) {
        if (before.count(name) != 0 || name.find("-key.pem") != std::string::npos)
            continue;
        const std::string serial = name.substr(0, name.size() - 4);
        const auto key = after.find(serial + "-key.pem");
        ASSERT_TRUE(key != after.end() && before.count(key->first) == 0) << "certificate without its key: " << name;
        I18n reason;
        EXPECT_TRUE(pki::isMatchingKeyPair(entry.content, key->second.content, reason)) << reason.original();
        EXPECT_EQ(entry.mode, 0644u);
        EXPECT_EQ(key->second.mode, 0600u);
        ++pairs;
    }
    for (const auto& [name, entry] : after) {
        if (before.count(name) == 0 && name.find("-key.pem") != std::string::npos) {
            const std::string cert = name.substr(0, name.size() - 8) + ".pem";
            EXPECT_TRUE(after.count(cert) != 0 && before.count(cert) == 0) << "key without its certificate: " << name;
        }
    }
    EXPECT_EQ(pairs, c.storedPairs) << ms::test::describeDifference(before, after);

    EXPECT_EQ(status.code, AttachStatus::Attached);
    EXPECT_EQ(status.message, "Successfully attached to pool pool-1");
    EXPECT_EQ(status.details.count("downloading"), pairs < 2 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Services, AttachFaults,
                         ::testing::Values(FaultCase{"Full", Fault::Full, 0},
                                           FaultCase{"OnePageLeft", Fault::OnePageLeft, 0},
                                           FaultCase{"ReadOnly", Fault::ReadOnly, 0},
                                           FaultCase{"CertificateIsADirectory", Fault::CertificateIsADirectory, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Serials that are no number never reach a request or a file name.
TEST_F(Attach, SerialThatTriesToLeaveTheDirectoryIsRefused)
{
    ASSERT_TRUE(server.misbehave(rule(Mode::WrongType, "GET", "/serials$",
                                      R"([{"serial": "../../consumer/cert"},
                                          {"serial": "..%2F..%2Fevil"},
                                          {"serial": "/tmp/evil"}])")));
    const std::string consumerCert = ms::test::readText(CONSUMER_DIR + "/cert.pem");

    const AttachStatus status = MorvekSubscription::attach("pool-1");
    EXPECT_EQ(status.code, AttachStatus::Attached);
    EXPECT_EQ(status.details.count("downloading"), 1u);
    EXPECT_EQ(requestLines().size(), 4u);
    EXPECT_TRUE(filesIn(ENTITLEMENT_DIR).empty());
    EXPECT_EQ(ms::test::readText(CONSUMER_DIR + "/cert.pem"), consumerCert);
    EXPECT_FALSE(fs::exists("/tmp/evil.pem"));
}

// A reply whose pair is not the asked entitlement's (a key that is none or
// another certificate's, a certificate of another serial): stored under the
// asked serial it would count as installed, and the right pair would never
// be fetched again. Nothing is stored and the download is reported failed.
TEST_F(Attach, PairThatIsNotTheAskedEntitlementsIsNotStored)
{
    const std::string dir = ms::test::makeTempDir("attach-pairs");
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-1", OWNER, "1A", dir + "/c.pem", dir + "/k.pem"));
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-2", OWNER, "7FFFFFFFFFFFFFF1", dir + "/o.pem", dir + "/ok.pem"));
    const std::string cert = ms::test::readText(dir + "/c.pem");
    const std::string otherCert = ms::test::readText(dir + "/o.pem");
    const std::string otherKey = ms::test::readText(dir + "/ok.pem");
    const struct {
        const char* name;
        std::string cert;
        std::string key;
    } cases[] = {
        {"empty-key", cert, ""},
        {"text-key", cert, "not a key"},
        {"certificate-as-key", cert, cert},
        {"another-certificates-key", cert, otherKey},
        {"another-serials-pair", otherCert, otherKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.clearMisbehaviour());
        web::json::value pair = web::json::value::object();
        pair["cert"] = web::json::value::string(c.cert);
        pair["key"] = web::json::value::string(c.key);
        ASSERT_TRUE(server.misbehave(
            rule(Mode::WrongType, "GET", "/certificates$", web::json::value::array({pair}).serialize())));
        // A pool of its own for each case: the earlier ones are taken.
        const std::string poolId = std::string("pool-") + c.name;
        ASSERT_FALSE(server.addPool(OWNER, pool(poolId, "501", "MLServer Standard 12")).empty());

        const AttachStatus status = MorvekSubscription::attach(poolId);
        EXPECT_EQ(status.code, AttachStatus::Attached) << status.message;
        EXPECT_EQ(status.details.count("downloading"), 1u);
        EXPECT_TRUE(filesIn(ENTITLEMENT_DIR).empty()) << ::testing::PrintToString(filesIn(ENTITLEMENT_DIR));
    }
}

TEST(AttachReplies, ProductIdsOfTheNewEntitlement)
{
    const auto ids = AttachService::extractProductIds(web::json::value::parse(R"([
        {"pool": {"productId": "A", "providedProducts": [{"productId": "B"}, {"productId": "A"},
                                                          {"name": "no id"}, {"productId": 5}]}},
        {"id": "no pool", "productId": "X"},
        {"pool": {"productId": "C", "providedProducts": "none"}},
        "not an entitlement"])"));
    EXPECT_EQ(ids, (std::set<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(AttachService::extractProductIds(web::json::value::parse(R"({"pool": {}})")).empty());
}

TEST(AttachReplies, SerialsOfTheServerInEitherForm)
{
    const auto serials = AttachService::extractCertificateSerials(web::json::value::parse(R"([
        {"serial": 12}, {"serial": "34"}, {"id": 1}, {"serial": 18446744073709551615},
        {"serial": 7.9}, {"serial": -3}, {"serial": true}, 5])"));
    EXPECT_EQ(serials, (std::set<std::string>{"12", "18446744073709551615", "34", "7"}));
    EXPECT_TRUE(AttachService::extractCertificateSerials(web::json::value::parse("{}")).empty());
}

// --- auto-attach ---------------------------------------------------------------

class AutoAttach : public ServiceTest {};

TEST_F(AutoAttach, AttachesAPoolPerInstalledProductAndGoesOnAfterAFailure)
{
    installProduct("501", "MLServer Standard 12");
    installProduct("502", "MLDesktop Basic 12");
    installProduct("503", "MLAddon Basic 12");
    installProduct("504", "MLOther Basic 12");
    // "p1" < "p10" < "p2": the first pool in id order whose first product matches.
    web::json::value bundle = pool("p1", "900", "MLBundle Basic 12");
    bundle["providedProducts"] = web::json::value::array(
        {product("502", "MLDesktop Basic 12"), product("501", "MLServer Standard 12")});
    ASSERT_FALSE(server.addPool(OWNER, bundle).empty());
    ASSERT_FALSE(server.addPool(OWNER, pool("p10", "501", "MLServer Standard 12")).empty());
    ASSERT_FALSE(server.addPool(OWNER, pool("p2", "501", "MLServer Standard 12")).empty());
    // No subscription left in this one: the server refuses it.
    ASSERT_FALSE(server.addPool(OWNER, pool("p3", "503", "MLAddon Basic 12", "gold", "x86_64", 0))
                     .empty());

    const AutoAttachStatus status = MorvekSubscription::autoAttach();
    EXPECT_EQ(status.code, AutoAttachStatus::AttachFailed);
    EXPECT_EQ(status.message, "Auto attach was completed successfully");
    EXPECT_TRUE(status.details.empty());

    const InstalledProductManager* inventory = Singleton<InstalledProductManager>::instance();
    ASSERT_EQ(status.attaches.size(), inventory->getCount());
    std::vector<std::string> posted;
    for (const auto& request : server.requests()) {
        if (request.method == "POST")
            posted.push_back(request.query);
    }
    std::vector<std::string> expectedPosts;
    for (std::size_t i = 0; i < inventory->getCount(); ++i) {
        const std::string id = inventory->getProduct(i)->getId();
        const AttachStatus& attached = status.attaches[i];
        SCOPED_TRACE(id);
        if (id == "501") {
            EXPECT_EQ(attached.code, AttachStatus::Attached);
            EXPECT_EQ(attached.message, "Successfully attached to pool p10");
            expectedPosts.push_back("pool=p10");
        } else if (id == "502") {
            EXPECT_EQ(attached.code, AttachStatus::Attached);
            EXPECT_EQ(attached.message, "Successfully attached to pool p1");
            expectedPosts.push_back("pool=p1");
        } else if (id == "503") {
            EXPECT_EQ(attached.code, AttachStatus::Failed);
            EXPECT_NE(attached.message.find("No subscriptions are available"), std::string::npos)
                << attached.message;
            expectedPosts.push_back("pool=p3");
        } else {
            EXPECT_EQ(attached.code, AttachStatus::Failed);
            EXPECT_EQ(attached.message,
                      "Could not find a suitable pool for product 504 MLOther Basic 12");
            EXPECT_TRUE(attached.productIds.empty());
        }
    }
    EXPECT_EQ(posted, expectedPosts);
    EXPECT_EQ(MorvekSubscription::productStatus("501").code, ProductStatus::Installed);
}

TEST_F(AutoAttach, StopsBeforeAnyAttach)
{
    // No installed products.
    AutoAttachStatus status = MorvekSubscription::autoAttach();
    EXPECT_EQ(status.code, AutoAttachStatus::NoInstalledProducts);
    EXPECT_EQ(status.message, "Could not find installed products");
    EXPECT_TRUE(status.attaches.empty());

    // The server's pool list cannot be had.
    ASSERT_TRUE(server.misbehave(rule(Mode::Close, "", "")));
    status = MorvekSubscription::autoAttach();
    EXPECT_EQ(status.code, AutoAttachStatus::ServerError);
    EXPECT_EQ(status.message, "Failed to connect to server");
    EXPECT_TRUE(status.attaches.empty());
}

// The consumer identity is read once per process, so this case removes it
// before the first call.
TEST_F(AutoAttach, NotRegisteredAsksNothingOfTheServer)
{
    installProduct("501", "MLServer Standard 12");
    fs::remove(CONSUMER_DIR + "/cert.pem");
    const AutoAttachStatus status = MorvekSubscription::autoAttach();
    EXPECT_EQ(status.code, AutoAttachStatus::NotRegistered);
    EXPECT_EQ(status.message, "The consumer certificate is not loaded");
    EXPECT_TRUE(status.attaches.empty());
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
