// Removal by serial and by pool after a real attach against the test
// server, with the server's serials in hexadecimal and in decimal form.
#include "foundation/root.h"
#include "morvek-subscription/interface_candidates.h"
#include "morvek-subscription/morvek_subscription.h"
#include "service_fixture.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::AttachStatus;
using MorvekSubscription::ProductStatus;
using Mode = ms::test::Misbehaviour::Mode;

namespace {

const std::string PREFIX = "/api/integrations/candlepin/gateway";
const std::string PRODUCT_NAME = "MLServer Standard 12";

class Removal : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        installProduct("501", PRODUCT_NAME);
        ASSERT_FALSE(server.addPool(OWNER, pool("pool-1", "501", PRODUCT_NAME)).empty());
    }

    // Attaches pool-1 and gives the serial the product status reports.
    std::string attachAndReport()
    {
        const AttachStatus attached = MorvekSubscription::attach("pool-1");
        EXPECT_EQ(attached.code, AttachStatus::Attached) << attached.message;
        EXPECT_TRUE(attached.details.empty());
        const ProductStatus status = MorvekSubscription::productStatus("501");
        EXPECT_EQ(status.code, ProductStatus::Installed);
        EXPECT_EQ(status.serial.size(), 40u);
        const auto entitlements = server.state().at("entitlements").as_array();
        EXPECT_EQ(entitlements.size(), 1u);
        if (entitlements.size() == 1)
            m_entitlementId = entitlements.at(0).at("entitlement_id").as_string();
        server.clearRequests();
        return status.serial;
    }

    std::size_t serverEntitlements() { return server.state().at("entitlements").size(); }

    std::vector<std::string> deletes()
    {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) {
            if (request.method == "DELETE")
                paths.push_back(request.path);
        }
        return paths;
    }

    void expectRemoved(const ProductStatus& removed, const std::string& serial)
    {
        EXPECT_EQ(removed.code, ProductStatus::NotEntitled);
        EXPECT_EQ(removed.message, "Activation removed");
        EXPECT_EQ(removed.id, m_entitlementId);
        EXPECT_EQ(removed.name, PRODUCT_NAME);
        EXPECT_EQ(removed.serial, serial);
        EXPECT_TRUE(removed.details.empty());
        EXPECT_EQ(deletes(), std::vector<std::string>{PREFIX + "/consumers/" + UUID +
                                                      "/entitlements/" + m_entitlementId});
        EXPECT_TRUE(fs::is_empty(ENTITLEMENT_DIR));
        EXPECT_EQ(serverEntitlements(), 0u);

        const ProductStatus after = MorvekSubscription::productStatus("501");
        EXPECT_EQ(after.code, ProductStatus::NotEntitled);
        EXPECT_EQ(after.message, "Invalid or empty entitlement certificate");

        const std::string event = ms::test::waitForSyslog("action='remove'");
        EXPECT_NE(event.find("action='remove' product_name='" + PRODUCT_NAME + "' serial='" +
                             m_entitlementId + "' text='Activation removed'"),
                  std::string::npos)
            << event;
    }

    std::string m_entitlementId;
};

class RemovalBySerialForm : public Removal, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        Removal::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(server.setSerialForm(GetParam()));
    }
};

// The attach names the files by the serial the server lists, status
// reports the certificate's hexadecimal serial: removal by that serial
// still removes the very files the certificate came from.
TEST_P(RemovalBySerialForm, RemoveByTheReportedSerial)
{
    const std::string serial = attachAndReport();
    expectRemoved(MorvekSubscription::remove(serial), serial);
}

TEST_P(RemovalBySerialForm, RemoveByPool)
{
    attachAndReport();
    expectRemoved(InterfaceCandidates::removeByPool("pool-1"), "");
}

INSTANTIATE_TEST_SUITE_P(Services, RemovalBySerialForm, ::testing::Values("hex", "decimal"),
                         [](const auto& info) { return std::string(info.param); });

// Only the serial exactly as status reports it names a certificate.
TEST_F(Removal, OtherSerialFormsAndUnknownPoolsFindNothing)
{
    // Decimal serials fit 63 bits, so the reported one has leading zeros.
    ASSERT_TRUE(server.setSerialForm("decimal"));
    const std::string serial = attachAndReport();
    const std::string decimal = server.state().at("entitlements").at(0).at("serial").as_string();
    std::string lower = serial;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string unpadded = serial.substr(serial.find_first_not_of('0'));
    std::vector<std::string> forms = {unpadded, decimal, "../" + serial};
    // A random serial may have no hexadecimal letter to lower.
    if (lower != serial)
        forms.push_back(lower);
    for (const std::string& asked : forms) {
        const ProductStatus removed = MorvekSubscription::remove(asked);
        EXPECT_EQ(removed.code, ProductStatus::Error) << asked;
        EXPECT_EQ(removed.message, "Certificate file not found");
        EXPECT_EQ(removed.serial, asked);
        EXPECT_EQ(removed.id, "");
    }
    EXPECT_TRUE(server.requests().empty());

    const ProductStatus byPool = InterfaceCandidates::removeByPool("pool-9");
    EXPECT_EQ(byPool.code, ProductStatus::Error);
    EXPECT_EQ(byPool.message, "Could not remove by pool-id");
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(serverEntitlements(), 1u);
    EXPECT_EQ(MorvekSubscription::productStatus("501").code, ProductStatus::Installed);
}

// A certificate whose subject gives no entitlement id: a DELETE for it
// would name the consumer's whole entitlement collection, so neither form
// of removal sends one, and the files stay.
TEST_F(Removal, CertificateWithoutAnEntitlementIdIsRefused)
{
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", PRODUCT_NAME, "12", "x86_64"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("", OWNER, "C0FFEE", ENTITLEMENT_DIR + "/C0FFEE.pem",
                                              ENTITLEMENT_DIR + "/C0FFEE-key.pem", options));
    const std::string serial = std::string(34, '0') + "C0FFEE";
    // The server lists the entitlement of pool-1 under this serial.
    web::json::value listed;
    listed["entitlement_id"] = web::json::value::string("ent-c0ffee");
    listed["pool_id"] = web::json::value::string("pool-1");
    listed["consumer_id"] = web::json::value::string(UUID);
    listed["serial"] = web::json::value::string("C0FFEE");
    ms::test::Misbehaviour listing = rule(Mode::Raw, "GET", "/consumers/" + std::string(UUID) + "/entitlements$",
                                          web::json::value::array({listed}).serialize());
    listing.contentType = "application/json";
    ASSERT_TRUE(server.misbehave(listing));
    const std::set<std::string> before = filesIn(ENTITLEMENT_DIR);

    const ProductStatus bySerial = MorvekSubscription::remove(serial);
    EXPECT_EQ(bySerial.serial, serial);
    const ProductStatus byPool = InterfaceCandidates::removeByPool("pool-1");
    for (const ProductStatus& removed : {bySerial, byPool}) {
        EXPECT_EQ(removed.code, ProductStatus::Error);
        EXPECT_EQ(removed.message, "The entitlement certificate names no entitlement");
        EXPECT_EQ(removed.id, "");
        EXPECT_EQ(removed.name, PRODUCT_NAME);
    }
    EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /consumers/" + std::string(UUID) + "/entitlements"});
    EXPECT_EQ(filesIn(ENTITLEMENT_DIR), before);
    EXPECT_EQ(MorvekSubscription::productStatus("501").code, ProductStatus::Installed);
}

// Another certificate of the same entitlement (an earlier copy under
// another serial) would keep the product installed: every certificate of
// the removed entitlement goes with its key, and only those. A key that is
// not there (import takes an entitlement certificate without one) is as
// good as removed: the entitlement is gone on the server and on the host.
TEST_F(Removal, EveryCertificateOfTheRemovedEntitlementGoes)
{
    enum class Gone { None, OtherKey, OwnKey };
    struct Case {
        const char* name;
        std::function<ProductStatus(const std::string&)> remove;
        bool byPool;
        Gone gone;
    };
    const auto bySerial = [](const std::string& serial) { return MorvekSubscription::remove(serial); };
    const auto byPool = [](const std::string&) { return InterfaceCandidates::removeByPool("pool-1"); };
    const std::vector<Case> cases = {
        {"by serial", bySerial, false, Gone::None},
        {"by pool", byPool, true, Gone::None},
        {"by serial, the other certificate without its key", bySerial, false, Gone::OtherKey},
        {"by pool, the other certificate without its key", byPool, true, Gone::OtherKey},
        {"by serial, its own key gone already", bySerial, false, Gone::OwnKey},
    };
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", PRODUCT_NAME, "12", "x86_64"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = attachAndReport();
        const std::set<std::string> attached = filesIn(ENTITLEMENT_DIR);
        ASSERT_TRUE(ms::test::makeEntitlementCert(m_entitlementId, OWNER, "C0FFEE", ENTITLEMENT_DIR + "/C0FFEE.pem",
                                                  ENTITLEMENT_DIR + "/C0FFEE-key.pem", options));
        ASSERT_TRUE(ms::test::makeEntitlementCert("another-entitlement", OWNER, "BEEF", ENTITLEMENT_DIR + "/BEEF.pem",
                                                  ENTITLEMENT_DIR + "/BEEF-key.pem", options));
        if (c.gone == Gone::OtherKey) {
            ASSERT_TRUE(fs::remove(ENTITLEMENT_DIR + "/C0FFEE-key.pem"));
        }
        for (const std::string& name : attached) {
            if (c.gone == Gone::OwnKey && name.find("-key.pem") != std::string::npos) {
                ASSERT_TRUE(fs::remove(ENTITLEMENT_DIR + "/" + name));
            }
        }

        const ProductStatus removed = c.remove(serial);

        EXPECT_EQ(removed.code, ProductStatus::NotEntitled) << removed.message;
        EXPECT_EQ(removed.message, "Activation removed");
        EXPECT_EQ(removed.id, m_entitlementId);
        EXPECT_EQ(removed.serial, c.byPool ? "" : serial);
        EXPECT_EQ(deletes().size(), 1u);
        EXPECT_EQ(serverEntitlements(), 0u);
        EXPECT_EQ(filesIn(ENTITLEMENT_DIR), (std::set<std::string>{"BEEF.pem", "BEEF-key.pem"}));
        fs::remove(ENTITLEMENT_DIR + "/BEEF.pem");
        fs::remove(ENTITLEMENT_DIR + "/BEEF-key.pem");
    }
}

// A certificate of an entitlement the server does not know: 404 gives
// code 3 and keeps the files. Its id, with characters that mean something
// in a URL, stays one path segment.
TEST_F(Removal, UnknownEntitlementKeepsTheFiles)
{
    const std::string id = "ent?x#y/1";
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", PRODUCT_NAME, "12", "x86_64"};
    ASSERT_TRUE(ms::test::makeEntitlementCert(id, OWNER, "C0FFEE", ENTITLEMENT_DIR + "/C0FFEE.pem",
                                              ENTITLEMENT_DIR + "/C0FFEE-key.pem", options));
    const std::string serial = std::string(34, '0') + "C0FFEE";

    const ProductStatus removed = MorvekSubscription::remove(serial);
    EXPECT_EQ(removed.code, ProductStatus::NotFound);
    EXPECT_EQ(removed.message, "Server response: Entitlement with ID '" + id + "' could not be found.");
    EXPECT_EQ(removed.id, id);
    EXPECT_EQ(deletes(), std::vector<std::string>{PREFIX + "/consumers/" + UUID +
                                                  "/entitlements/ent%3Fx%23y%2F1"});
    EXPECT_TRUE(fs::exists(ENTITLEMENT_DIR + "/C0FFEE.pem"));
    EXPECT_TRUE(fs::exists(ENTITLEMENT_DIR + "/C0FFEE-key.pem"));
    const std::string event = ms::test::waitForSyslog("action='remove'");
    EXPECT_NE(event.find("could not be found"), std::string::npos) << event;
}

// No answer to the DELETE: nothing is deleted on the host.
TEST_F(Removal, NoAnswerDeletesNothingLocally)
{
    const std::string serial = attachAndReport();
    ASSERT_TRUE(server.misbehave(rule(Mode::Close, "DELETE", "")));
    const std::set<std::string> before = filesIn(ENTITLEMENT_DIR);
    ASSERT_EQ(before.size(), 2u);

    const ProductStatus removed = MorvekSubscription::remove(serial);
    EXPECT_EQ(removed.code, ProductStatus::Error);
    EXPECT_EQ(removed.message, "Failed to connect to server");
    EXPECT_EQ(deletes().size(), 1u);
    for (const std::string& name : before)
        EXPECT_TRUE(fs::exists(ENTITLEMENT_DIR + "/" + name)) << name;
    EXPECT_EQ(MorvekSubscription::productStatus("501").code, ProductStatus::Installed);
    const std::string event = ms::test::waitForSyslog("action='remove'");
    EXPECT_NE(event.find("text='Failed to connect to server'"), std::string::npos) << event;
}

// The server let go of the entitlement but the host could not delete both
// files (the key is a mount point, which cannot be unlinked): the record
// says so.
TEST_F(Removal, LocalFilesThatCannotBeDeletedAreReported)
{
    const std::string serial = attachAndReport();
    std::string key;
    for (const auto& entry : fs::directory_iterator(ENTITLEMENT_DIR)) {
        if (entry.path().string().find("-key.pem") != std::string::npos)
            key = entry.path().string();
    }
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(ms::test::runCommand("mount --bind " + key + " " + key), 0);

    const ProductStatus removed = MorvekSubscription::remove(serial);

    ASSERT_EQ(ms::test::runCommand("umount " + key), 0);
    EXPECT_EQ(removed.code, ProductStatus::Error);
    EXPECT_EQ(removed.message, "Cannot remove certificate file");
    EXPECT_TRUE(fs::exists(key));
    const std::string event = ms::test::waitForSyslog("action='remove'");
    EXPECT_NE(event.find("Cannot remove certificate " + serial), std::string::npos) << event;
}

TEST_F(Removal, RefusedWithoutPrivileges)
{
    utils::setIsRoot([] { return false; });
    for (const ProductStatus& removed :
         {MorvekSubscription::remove("0A"), InterfaceCandidates::removeByPool("pool-1")}) {
        EXPECT_EQ(removed.code, ProductStatus::Error);
        EXPECT_EQ(removed.message, "Insufficient user privileges (use sudo)");
    }
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
