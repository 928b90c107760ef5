// Client and product status over certificate fixtures. Each case runs in a
// process of its own, so the consumer identity and the product inventory,
// which are read once per process, see exactly the files the case placed.
#include "morvek-subscription/morvek_subscription.h"
#include "pki/entitlement_cert.h"
#include "services/status_service.h"
#include "api/verify_manager.h"
#include "status_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::ClientStatus;
using MorvekSubscription::ProductStatus;

namespace {

// 2030-01-01, 2031-01-01 and 2032-01-01 00:00:00 UTC.
const std::int64_t END_2030 = 1893456000;
// START_2025 matches the "20250101000000Z" start that entitle gives every entitlement, so it is
// the lifetime.start expected of any covered product.
const std::int64_t END_2031 = 1924992000;
const std::int64_t END_2032 = 1956528000;
const std::int64_t START_2025 = 1735689600;

// Left-pads a hex serial with zeros to 40 digits, the form the status reports. For example,
// "C0FFEE" gets 34 leading zeros; the inputs here are at most six digits.
std::string paddedSerial(const std::string& hex)
{
    return std::string(40 - hex.size(), '0') + hex;
}

class StatusFixture : public StatusDirs {
protected:

    static void installProduct(const std::string& id, const std::string& name,
                               const std::string& dir = PRODUCT_DIR)
    {
        // SetUp creates only the consumer, entitlement and product directories, so the system
        // product directory has to be made here.
        fs::create_directories(dir);
        // The product certificate carries version "12", which differs from the entitlement's
        // "12.1". A covered product can therefore be seen to take its version from the
        // entitlement.
        ASSERT_TRUE(ms::test::makeProductCert(id, name, "12", "x86_64", dir + "/" + id + ".pem"));
    }

    // An entitlement certificate for one product, stored under `fileName`
    // (which need not be its serial, so file-name order and serial order
    // can differ).
    static void entitle(const std::string& fileName, const std::string& serialHex,
                        const std::string& productId, const std::string& productName,
                        const std::string& end, const std::string& owner = "acme")
    {
        // Every entitlement gets grade "gold", version "12.1" and arch x86_64. Its key is written
        // beside it as "<fileName>-key.pem" in the entitlement directory.
        ms::test::EntitlementOptions options;
        options.product = ms::test::ProductInfo{productId, productName, "12.1", "x86_64"};
        options.grade = "gold";
        options.validity = {"20250101000000Z", end};
        ASSERT_TRUE(ms::test::makeEntitlementCert(
            "ent-" + serialHex, owner, serialHex, ENTITLEMENT_DIR + "/" + fileName + ".pem",
            ENTITLEMENT_DIR + "/" + fileName + "-key.pem", options));
    }
};

// --- client status -------------------------------------------------------

using ApiClientStatus = StatusFixture;

// The consumer certificate's id comes back as the only detail. The second call checks that a
// repeated query in the same process answers the same.
TEST_F(ApiClientStatus, RegisteredWhenConsumerCertificateLoads)
{
    ASSERT_TRUE(ms::test::makeConsumerCert("0b6c1f5e-3d2a-4c1b-9a8e-7f6d5c4b3a21", "acme",
                                           CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/key.pem"));

    const ClientStatus first = MorvekSubscription::clientStatus();
    EXPECT_EQ(first.code, ClientStatus::Registered);
    EXPECT_EQ(first.message, "");
    EXPECT_EQ(first.details, (std::map<std::string, std::string>{
                                 {"uuid", "0b6c1f5e-3d2a-4c1b-9a8e-7f6d5c4b3a21"}}));
    EXPECT_TRUE(VerifyManager::isRegisteredSystem());

    const ClientStatus second = MorvekSubscription::clientStatus();
    EXPECT_EQ(second.code, first.code);
    EXPECT_EQ(second.message, first.message);
    EXPECT_EQ(second.details, first.details);
}

// One way for the consumer certificate to fail to load: absent, not PEM at all, or a PEM header
// with a cut-off body.
struct UnregisteredCase {
    const char* name;
    const char* certContent; // nullptr: no certificate file at all
};

// Gives gtest the case name instead of a byte dump when it prints a parameter.
void PrintTo(const UnregisteredCase& c, std::ostream* out)
{
    *out << c.name;
}

class ApiClientNotRegistered : public StatusFixture,
                            public ::testing::WithParamInterface<UnregisteredCase> {};

TEST_P(ApiClientNotRegistered, ReportsCodeOneWithoutUuid)
{
    // With a null certContent no file is written, so the consumer directory stays empty.
    if (GetParam().certContent)
        ms::test::writeText(CONSUMER_DIR + "/cert.pem", GetParam().certContent);

    const ClientStatus status = MorvekSubscription::clientStatus();
    EXPECT_EQ(status.code, ClientStatus::NotRegistered);
    EXPECT_EQ(status.message, "The consumer certificate is not loaded");
    EXPECT_TRUE(status.details.empty());
    EXPECT_FALSE(VerifyManager::isRegisteredSystem());
}

// The name generator turns each case's name into the test's suffix, e.g.
// Api/ApiClientNotRegistered.MissingCertificate/0 becomes .../MissingCertificate.
INSTANTIATE_TEST_SUITE_P(
    Api, ApiClientNotRegistered,
    ::testing::Values(UnregisteredCase{"MissingCertificate", nullptr},
                      UnregisteredCase{"UnparsableCertificate", "not a certificate\n"},
                      UnregisteredCase{"TruncatedPem",
                                       "-----BEGIN CERTIFICATE-----\nMIIB\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- product status ------------------------------------------------------

using ApiProductStatus = StatusFixture;

// The entitlement covers "777", but only "501" is installed. An entitlement alone does not make a
// product known, so every field except the echoed id stays empty or zero.
TEST_F(ApiProductStatus, ProductNotInstalled)
{
    installProduct("501", "Morvek Server");
    entitle("AA01", "AA01", "777", "Morvek Desktop", "20300101000000Z");

    const ProductStatus status = MorvekSubscription::productStatus("777");
    EXPECT_EQ(status.code, ProductStatus::NotInstalled);
    EXPECT_EQ(status.message, "The product is not installed");
    EXPECT_EQ(status.id, "777");
    EXPECT_EQ(status.name, "");
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(status.serial, "");
    EXPECT_EQ(status.lifetime.start, 0);
    EXPECT_EQ(status.lifetime.end, 0);
    EXPECT_FALSE(status.flag);
}

// The only entitlement names the same product but carries another id.
TEST_F(ApiProductStatus, InstalledWithoutCoveringEntitlement)
{
    installProduct("501", "Morvek Server");
    entitle("AA01", "AA01", "5010", "Morvek Server", "20300101000000Z");

    const ProductStatus status = MorvekSubscription::productStatus("501");
    EXPECT_EQ(status.code, ProductStatus::NotEntitled);
    EXPECT_EQ(status.message, "Invalid or empty entitlement certificate");
    EXPECT_EQ(status.id, "501");
    EXPECT_EQ(status.name, "Morvek Server");
    // The details are iterated in sorted key order, so only edition and execution, alphabetically,
    // means no entitlement field leaked in.
    std::vector<std::string> keys;
    for (const auto& entry : status.details)
        keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"edition", "execution"}));
    EXPECT_EQ(status.serial, "");
    EXPECT_EQ(status.lifetime.start, 0);
    EXPECT_EQ(status.lifetime.end, 0);
}

TEST_F(ApiProductStatus, SystemProductDirectoryCountsAsInstalled)
{
    // No entitlement exists at all, so NotEntitled with the product's own name shows the system
    // directory was read.
    installProduct("900", "Morvek OS", SYSTEM_PRODUCT_DIR);

    const ProductStatus status = MorvekSubscription::productStatus("900");
    EXPECT_EQ(status.code, ProductStatus::NotEntitled);
    EXPECT_EQ(status.name, "Morvek OS");
}

// The name, serial, lifetime and most details come from the entitlement, not the product
// certificate. "Premium" and owner "org-7" appear only in the entitlement.
TEST_F(ApiProductStatus, CoveredProductCarriesTheCertificatesValues)
{
    installProduct("501", "Morvek Server");
    entitle("C0FFEE", "C0FFEE", "501", "Morvek Server Premium", "20300101000000Z", "org-7");

    const ProductStatus status = MorvekSubscription::productStatus("501");
    EXPECT_EQ(status.code, ProductStatus::Installed);
    EXPECT_EQ(status.message, "The product is installed");
    EXPECT_EQ(status.id, "501");
    EXPECT_EQ(status.name, "Morvek Server Premium");
    EXPECT_EQ(status.serial, paddedSerial("C0FFEE"));
    EXPECT_EQ(status.lifetime.start, START_2025);
    EXPECT_EQ(status.lifetime.end, END_2030);
    EXPECT_FALSE(status.flag);
    // The seven are the five checked below plus edition and execution, whose values this test does
    // not pin down.
    ASSERT_EQ(status.details.size(), 7u);
    EXPECT_EQ(status.details.at("owner"), "org-7");
    EXPECT_EQ(status.details.at("productName"), "Morvek Server Premium");
    EXPECT_EQ(status.details.at("version"), "12.1");
    EXPECT_EQ(status.details.at("architecture"), "x86_64");
    EXPECT_EQ(status.details.at("grade"), "gold");
    EXPECT_TRUE(status.details.count("edition"));
    EXPECT_TRUE(status.details.count("execution"));
}

// Several certificates cover the product: the latest end of validity wins,
// and among equal ends the first file in name order.
struct CoveringCert {
    // The name of the .pem file in the entitlement directory, without the extension; it decides
    // ties.
    std::string fileName;
    std::string serial;
    std::string end;
};

struct ChoiceCase {
    const char* name;
    std::vector<CoveringCert> certs;
    std::string expectedSerial;
    // The end of validity of the expected winner, in seconds since the epoch.
    std::int64_t expectedEnd;
};

void PrintTo(const ChoiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class ApiProductCandidateChoice : public StatusFixture,
                               public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ApiProductCandidateChoice, ChoosesTheExpectedCertificate)
{
    // The decoy's file name "0000" sorts before "a", "b" and "c", and it ends in 2040. If the
    // product id were ignored, it would win by both rules.
    installProduct("501", "Morvek Server");
    for (const CoveringCert& cert : GetParam().certs)
        entitle(cert.fileName, cert.serial, "501", "Morvek Server", cert.end);
    // Never a candidate, however late it ends.
    entitle("0000", "0F0F", "502", "Morvek Server", "20400101000000Z");

    const ProductStatus status = MorvekSubscription::productStatus("501");
    EXPECT_EQ(status.code, ProductStatus::Installed);
    EXPECT_EQ(status.serial, paddedSerial(GetParam().expectedSerial));
    EXPECT_EQ(status.lifetime.end, GetParam().expectedEnd);
}

// In the cases below, LatestEndInTheMiddle picks b (2032) over a and c. In TieGoesToFirstFileName,
// a and b both end in 2031 and a wins, yielding serial BB. In TieAfterAnEarlierEnd, a ends in 2030
// and loses, then b beats c on name, yielding 22.
INSTANTIATE_TEST_SUITE_P(
    Api, ApiProductCandidateChoice,
    ::testing::Values(
        ChoiceCase{"LatestEndInTheMiddle",
                   {{"a", "11", "20300101000000Z"},
                    {"b", "22", "20320101000000Z"},
                    {"c", "33", "20310101000000Z"}},
                   "22",
                   END_2032},
        ChoiceCase{"LatestEndFirstInNameOrder",
                   {{"c", "33", "20300101000000Z"},
                    {"a", "11", "20320101000000Z"},
                    {"b", "22", "20310101000000Z"}},
                   "11",
                   END_2032},
        // Written in reverse order, with serials that sort the other way
        // round: only the file names decide a tie.
        ChoiceCase{"TieGoesToFirstFileName",
                   {{"b", "AA", "20310101000000Z"}, {"a", "BB", "20310101000000Z"}},
                   "BB",
                   END_2031},
        ChoiceCase{"TieAfterAnEarlierEnd",
                   {{"a", "11", "20300101000000Z"},
                    {"c", "33", "20310101000000Z"},
                    {"b", "22", "20310101000000Z"}},
                   "22",
                   END_2031}),
    [](const auto& info) { return std::string(info.param.name); });

// A file in the entitlement directory that does not parse has no product id;
// it must not make a product whose certificate has no id extension look
// covered.
TEST_F(ApiProductStatus, UnparsableEntitlementCoversNothing)
{
    // An empty id gives a product certificate without the id extension. Querying "" then asks for
    // exactly the value an unparsable entitlement would yield.
    ASSERT_TRUE(ms::test::makeProductCert("", "Nameless", "1", "x86_64",
                                          PRODUCT_DIR + "/nameless.pem"));
    // Without a product id the result must stay NotEntitled with an empty serial, rather than take
    // broken.pem as a match.
    ms::test::writeText(ENTITLEMENT_DIR + "/broken.pem", "garbage\n");

    const ProductStatus status = MorvekSubscription::productStatus("");
    EXPECT_EQ(status.code, ProductStatus::NotEntitled);
    EXPECT_EQ(status.name, "Nameless");
    EXPECT_EQ(status.serial, "");
}

TEST_F(ApiProductStatus, MissingEntitlementDirectoryLeavesProductNotEntitled)
{
    installProduct("501", "Morvek Server");
    // With no entitlement directory, the lookup yields no candidates and still reports a status
    // rather than failing.
    fs::remove_all(ENTITLEMENT_DIR);

    const ProductStatus status = MorvekSubscription::productStatus("501");
    EXPECT_EQ(status.code, ProductStatus::NotEntitled);
}

// makeProductStatus keeps keys the record already has, except for the
// edition and execution that the certificate's name decides.
TEST_F(ApiProductStatus, MakeProductStatusKeepsExistingDetails)
{
    entitle("AB", "AB", "501", "Morvek Server", "20300101000000Z", "acme");
    ProductStatus base;
    base.code = ProductStatus::NotEntitled;
    base.id = "501";
    base.flag = true;
    base.details = {{"owner", "kept"}, {"edition", "from-product"}};

    // No product is installed here. makeProductStatus is given the base record and the certificate
    // directly, so only the merging is tested.
    StatusService service(nullptr);
    const ProductStatus status =
        service.makeProductStatus(base, pki::EntitlementCert(ENTITLEMENT_DIR + "/AB.pem"));
    EXPECT_EQ(status.code, ProductStatus::Installed);
    EXPECT_EQ(status.details.at("owner"), "kept");
    // Only the edition is overwritten; owner keeps "kept", while productName, absent from the
    // base, is added from the certificate.
    EXPECT_NE(status.details.at("edition"), "from-product");
    EXPECT_EQ(status.details.at("productName"), "Morvek Server");
    // The flag and id pass through from the base record; only the code moves to Installed.
    EXPECT_TRUE(status.flag);
    EXPECT_EQ(status.id, "501");
}

} // namespace
