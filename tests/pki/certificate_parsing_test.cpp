// Certificates read for their fields are parsed in a library context without
// key decoders. That context must accept and refuse exactly the files the
// default one does, and read the same fields from them.
#include "pki_fixture.h"

#include "pki/certificate.h"
#include "pki/certificate_file.h"
#include "pki/entitlement_cert.h"
#include "pki/entitlement_summary.h"
#include "pki/product_extensions.h"
#include "pki/verify.h"
#include "support/openssl_ptr.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <map>
#include <ostream>
#include <string>

using pki::Certificate;
using pki::CertificateFile;
using pki::Parsing;

namespace {

using Fields = std::map<std::string, std::string>;

Fields fieldsOf(const std::string& path, Parsing parsing)
{
    const Certificate c(path, parsing);
    Fields f;
    f["loaded"] = c.isLoaded() ? "1" : "0";
    f["serial"] = c.getSerialNumber();
    f["subject"] = c.getSubject();
    f["issuer"] = c.getIssuer();
    f["notBefore"] = c.getNotBefore();
    f["notAfter"] = c.getNotAfter();
    f["lifetime"] =
        std::to_string(c.getLifeTime().first) + "/" + std::to_string(c.getLifeTime().second);
    f["signature"] = c.getSignatureAlgorithm();
    f["publicKey"] = c.getPublicKeyAlgorithm();
    f["version"] = c.getCertificateVersion() ? std::to_string(*c.getCertificateVersion()) : "-";
    f["expired"] = c.isLoaded() && c.isExpired() ? "1" : "0";
    for (const auto& field : c.getCustomFields())
        f["ext " + field.first] = field.second;

    const pki::EntitlementSummary s = pki::EntitlementSummary::read(c.getX509().get(), path);
    std::string summary;
    for (const std::string_view text : {s.path(), s.serial(), s.id(), s.owner(), s.productId(),
                                        s.name(), s.version(), s.arch(), s.grade()})
        summary.append(text).append("|");
    f["summary"] = summary + std::to_string(s.notBefore()) + "|" + std::to_string(s.notAfter());
    const pki::ProductExtensions p = pki::ProductExtensions::read(c.getX509().get());
    f["product"] = p.id + "|" + p.name + "|" + p.version + "|" + p.arch + "|" + p.grade + "|" +
                   p.execution + "|" + p.edition;
    return f;
}

const char* const PEM_BEGIN = "-----BEGIN CERTIFICATE-----\n";
const char* const PEM_END = "-----END CERTIFICATE-----\n";

struct ParsingCase {
    const char* name;
    // Makes the file; false when it could not be made.
    bool (*make)(const std::string& path);
    bool loads;
    // The algorithm (OID) of the certificate's key, for the cases made to
    // hold a key of one kind; nullptr for the others.
    const char* keyAlgorithm = nullptr;
};

const char* const UNKNOWN_KEY_ALGORITHM = "1.3.6.1.4.1.60431.9";

// The OID of the key algorithm the certificate in path names, and whether
// OpenSSL's default context decodes its key; empty when nothing parses.
std::pair<std::string, bool> keyOf(const std::string& path)
{
    // Only the errors of this look are dropped, not any the making left.
    ERR_set_mark();
    ms::test::X509Ptr cert;
    if (ms::test::BioPtr bio{BIO_new_file(path.c_str(), "r")})
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    std::pair<std::string, bool> key;
    const ASN1_OBJECT* algorithm = nullptr;
    if (cert && X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&algorithm), nullptr, nullptr, nullptr,
                                       X509_get_X509_PUBKEY(cert.get()))) {
        char text[128] = {};
        OBJ_obj2txt(text, sizeof text, algorithm, 1);
        key = {text, X509_get0_pubkey(cert.get()) != nullptr};
    }
    ERR_pop_to_mark();
    return key;
}

void PrintTo(const ParsingCase& c, std::ostream* out)
{
    *out << c.name;
}

bool entitlementWithKey(const std::string& path, const char* keyType)
{
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", "MLServer Premium 12", "12.1", "x86_64"};
    options.grade = "gold";
    options.keyType = keyType;
    return ms::test::makeEntitlementCert("ent-" + std::string(keyType), "acme", "C0FFEE", path,
                                         path + ".key", options);
}

std::string firstCertificateText(const std::string& path)
{
    const std::string text = ms::test::readText(path);
    const auto end = text.find(PEM_END);
    return end == std::string::npos ? text : text.substr(0, end + std::string(PEM_END).size());
}

const ParsingCase CASES[] = {
    {"RsaKey", [](const std::string& p) { return entitlementWithKey(p, "rsa"); }, true, "1.2.840.113549.1.1.1"},
    {"EcKey", [](const std::string& p) { return entitlementWithKey(p, "ec"); }, true, "1.2.840.10045.2.1"},
    {"Ed25519Key", [](const std::string& p) { return entitlementWithKey(p, "ed25519"); }, true, "1.3.101.112"},
    {"UnknownKeyAlgorithm", [](const std::string& p) { return entitlementWithKey(p, "unknown"); },
     true, UNKNOWN_KEY_ALGORITHM},
    {"Truncated",
     [](const std::string& p) {
         if (!entitlementWithKey(p, "rsa"))
             return false;
         const std::string pem = firstCertificateText(p);
         // Cut inside the body, then close the block: the base64 is sound,
         // the certificate it holds is not.
         const std::string body = pem.substr(0, pem.size() / 2);
         ms::test::writeText(p, body.substr(0, body.rfind('\n') + 1) + PEM_END);
         return true;
     },
     false},
    {"BadBase64",
     [](const std::string& p) {
         ms::test::writeText(p, std::string(PEM_BEGIN) + "MIIB!!not*base64@@\n" + PEM_END);
         return true;
     },
     false},
    {"DerGarbage",
     [](const std::string& p) {
         // Valid base64 of a SEQUENCE that holds no certificate.
         ms::test::writeText(p, std::string(PEM_BEGIN) + "MAYCAQECAQI=\n" + PEM_END);
         return true;
     },
     false},
    {"EmptyFile",
     [](const std::string& p) {
         ms::test::writeText(p, "");
         return true;
     },
     false},
    {"KeyFile",
     [](const std::string& p) {
         if (!entitlementWithKey(p + ".cert", "rsa"))
             return false;
         ms::test::writeText(p, ms::test::readText(p + ".cert.key"));
         return true;
     },
     false},
};

class ParsingContexts : public PkiTest, public ::testing::WithParamInterface<ParsingCase> {};

TEST_P(ParsingContexts, AcceptAndReadTheSame)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    const std::string path = dir() + "/case.pem";
    ASSERT_TRUE(GetParam().make(path));
    // Each key row holds the key it is about: one the library cannot
    // decode is one OpenSSL cannot either.
    if (const char* algorithm = GetParam().keyAlgorithm) {
        EXPECT_EQ(keyOf(path), std::make_pair(std::string(algorithm),
                                              std::string(algorithm) != UNKNOWN_KEY_ALGORITHM));
    }

    const CertificateFile full = CertificateFile::read(path, Parsing::Full);
    const CertificateFile fieldsOnly = CertificateFile::read(path, Parsing::FieldsOnly);
    EXPECT_EQ(full.outcome(), fieldsOnly.outcome());
    EXPECT_EQ(full.outcome() == CertificateFile::Outcome::Loaded, GetParam().loads);

    const Fields expected = fieldsOf(path, Parsing::Full);
    EXPECT_EQ(fieldsOf(path, Parsing::FieldsOnly), expected);
    EXPECT_EQ(expected.at("loaded"), GetParam().loads ? "1" : "0");
    if (GetParam().loads) {
        EXPECT_EQ(expected.at("product"), "501|MLServer Premium 12|12.1|x86_64|gold||");
        EXPECT_EQ(expected.at("summary").substr(0, path.size() + 1), path + "|");
        EXPECT_NE(expected.at("summary").find("|0000000000000000000000000000000000C0FFEE|ent-"),
                  std::string::npos);
        EXPECT_NE(expected.at("summary").find("|acme|501|MLServer Premium 12|12.1|x86_64|gold|"),
                  std::string::npos);
    }
    expectNoOpenSslErrors();
}

INSTANTIATE_TEST_SUITE_P(Pki, ParsingContexts, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The key of a certificate read for its fields is not decoded, yet it can
// still be checked against its issuer.
TEST_F(PkiTest, CertificateReadForItsFieldsStillVerifies)
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    const std::string path = dir() + "/ent.pem";
    ASSERT_TRUE(entitlementWithKey(path, "ec"));
    const pki::EntitlementCert cert(path);
    ASSERT_EQ(cert.parsing(), Parsing::FieldsOnly);
    EXPECT_EQ(X509_get0_pubkey(cert.getX509().get()), nullptr);

    const Certificate root(ms::test::caCertFile());
    EXPECT_TRUE(pki::verifyCertificate(root, cert, {}));
    const Certificate other(ms::test::intermediateCertFile());
    EXPECT_FALSE(pki::verifyCertificate(other, cert, {}));
    expectNoOpenSslErrors();
}

} // namespace
