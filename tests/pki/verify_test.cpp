#include "pki_fixture.h"

#include "pki/certificate.h"
#include "pki/entitlement_cert.h"
#include "pki/verify.h"
#include "support/test_pki.h"

#include <unistd.h>

#include <functional>

using pki::Certificate;

namespace {

Certificate serverLeaf()
{
    return Certificate(ms::test::serverCertFile());
}

} // namespace

TEST_F(PkiTest, VerifiesChainsAgainstOneRoot)
{
    // An intermediate that expired years ago, and a leaf it issued.
    const std::string expiredName = "expired-ca-" + std::to_string(getpid());
    const std::string expiredCa = ms::test::pkiDir() + "/" + expiredName + ".crt";
    ASSERT_TRUE(ms::test::makeIntermediateCert("Expired CA", expiredCa,
                                               ms::test::pkiDir() + "/" + expiredName + ".key",
                                               {"20200101000000Z", "20210101000000Z"}));
    const std::string expiredLeaf = dir() + "/leaf-of-expired.pem";
    ASSERT_TRUE(ms::test::makeServerCert(expiredLeaf, dir() + "/leaf.key", {}, {}, expiredName,
                                         false));
    const std::string expiredEnt = dir() + "/expired-ent.pem";
    ms::test::EntitlementOptions expiredDates;
    expiredDates.validity = {"20200101000000Z", "20210101000000Z"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("e", "o", "0A", expiredEnt, dir() + "/e.key",
                                              expiredDates));

    const Certificate ca(ms::test::caCertFile());
    const Certificate intermediate(ms::test::intermediateCertFile());

    struct Case {
        const char* name;
        Certificate root;
        std::vector<Certificate> chain;
        bool verified;
        const char* log; // expected log text, or nullptr for no line at all
    };
    const std::vector<Case> cases = {
        {"leaf and intermediate", ca, Certificate::fromChain(ms::test::serverCertFile()), true,
         nullptr},
        {"empty chain", ca, {}, false, "Try to verify empty chain"},
        {"expired intermediate", ca, {Certificate(expiredLeaf), Certificate(expiredCa)}, false,
         nullptr},
        {"partial chain: intermediate as the root", intermediate, {serverLeaf()}, true, nullptr},
        {"intermediate missing", ca, {serverLeaf()}, false,
         "Failed to verify certificate. Root certificate: "},
        {"other root", intermediate, {Certificate(ms::test::clientCertFile())}, false,
         "unable to get local issuer certificate"},
        {"expired leaf", ca, {Certificate(expiredEnt)}, false, nullptr},
        {"root not loaded", Certificate(dir() + "/none.pem"), {serverLeaf()}, false, nullptr},
        {"chain member not loaded", ca, {serverLeaf(), Certificate(dir() + "/none.pem")}, false,
         nullptr},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = logLines().size();
        EXPECT_EQ(pki::verifyChain(c.root, c.chain), c.verified);
        const auto lines = logLines();
        if (c.log) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_NE(lines.back().find(c.log), std::string::npos) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), before);
        }
        expectNoOpenSslErrors();
    }

    // The failure line names both files and OpenSSL's reason.
    const auto before = logLines().size();
    EXPECT_FALSE(pki::verifyCertificate(ca, serverLeaf(), {}));
    ASSERT_EQ(logLines().size(), before + 1);
    const std::string line = logLines().back();
    EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
    EXPECT_NE(line.find("Root certificate: " + ms::test::caCertFile() +
                        ". Verifying certificate: " + ms::test::serverCertFile() +
                        ". Error: unable to get local issuer certificate"),
              std::string::npos)
        << line;
}

TEST_F(PkiTest, VerifyCertificatesKeepsOnlyDirectlyIssuedValidOnes)
{
    const std::string consumer = dir() + "/consumer.pem";
    ASSERT_TRUE(ms::test::makeConsumerCert("u-1", "acme", consumer, dir() + "/consumer.key"));
    const std::string expired = dir() + "/expired.pem";
    ASSERT_TRUE(ms::test::makeConsumerCert("u-2", "acme", expired, dir() + "/expired.key",
                                           {"20200101000000Z", "20210101000000Z"}));

    const Certificate ca(ms::test::caCertFile());
    const std::vector<Certificate> input = {
        Certificate(ms::test::clientCertFile()), serverLeaf(), Certificate(consumer),
        Certificate(expired), Certificate(dir() + "/none.pem")};
    const auto verified = pki::verifyCertificates(ca, input);
    ASSERT_EQ(verified.size(), 2u);
    EXPECT_EQ(verified[0].path(), ms::test::clientCertFile());
    EXPECT_EQ(verified[1].path(), consumer);
    EXPECT_EQ(verified[1].getType(), Certificate::Type::Generic);

    EXPECT_TRUE(pki::verifyCertificates(Certificate(dir() + "/none.pem"), input).empty());
    expectNoOpenSslErrors();
}
