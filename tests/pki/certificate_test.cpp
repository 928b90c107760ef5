/*
 * Generates test certificates into a per-test directory and loads them through Certificate and its
 * consumer, entitlement and product subclasses. report() flattens every getter of the class a case
 * names into a name-to-text map, with baseFields() filling the getters all classes share. Each
 * case therefore lists only the fields it checks. Further tests cover the two serial formats,
 * unreadable inputs and their log warnings, chain files, duplicate extensions, equality by path,
 * the configured CA, and lifetimes past 32-bit time.
 */
#include "pki_fixture.h"

#include "foundation/config.h"
#include "foundation/singleton.h"
#include "pki/ca.h"
#include "pki/certificate.h"
#include "pki/consumer_cert.h"
#include "pki/entitlement_cert.h"
#include "pki/entitlement_summary.h"
#include "pki/keys.h"
#include "pki/product_cert.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using pki::Certificate;
using Type = pki::Certificate::Type;

namespace {

using Fields = std::map<std::string, std::string>;

// Booleans become "1" or "0" and the type its enum number, so every value compares as a string.
// The lifetime is written twice, as epoch seconds and as the getters' text.
void baseFields(const Certificate& c, Fields& f)
{
    f["type"] = std::to_string(static_cast<int>(c.getType()));
    f["loaded"] = c.isLoaded() ? "1" : "0";
    f["valid"] = c.isValid() ? "1" : "0";
    f["expired"] = c.isExpired() ? "1" : "0";
    f["serial"] = c.getSerialNumber();
    f["subject"] = c.getSubject();
    f["issuer"] = c.getIssuer();
    f["notBefore"] = std::to_string(c.getLifeTime().first);
    f["notAfter"] = std::to_string(c.getLifeTime().second);
    f["notBeforeText"] = c.getNotBefore();
    f["notAfterText"] = c.getNotAfter();
    f["signature"] = c.getSignatureAlgorithm();
    f["publicKey"] = c.getPublicKeyAlgorithm();
    const auto version = c.getCertificateVersion();
    // A certificate without a version reads "none". For entitlements, report() later overwrites
    // this key with the product version, while products use "productVersion" and leave it alone.
    f["version"] = version ? std::to_string(*version) : "none";
    // Only custom fields whose OID starts with this prefix are counted. The tables expect 5 for an
    // entitlement with a product, 7 for a product with edition, execution and grade set, and 0 for
    // a bare entitlement or the root.
    int productExtensions = 0;
    for (const auto& field : c.getCustomFields())
        if (field.first.rfind("1.3.6.1.4.1.60431.1.2.", 0) == 0)
            ++productExtensions;
    f["extensions"] = std::to_string(productExtensions);
}

// Every field the class for `type` reports, by name.
Fields report(const std::string& path, Type type)
{
    Fields f;
    switch (type) {
    case Type::Consumer: {
        pki::ConsumerCert c(path);
        baseFields(c, f);
        f["uuid"] = c.getUuid();
        f["owner"] = c.getOwner();
        break;
    }
    case Type::Entitlement: {
        pki::EntitlementCert c(path);
        baseFields(c, f);
        f["id"] = c.getId();
        f["owner"] = c.getOwner();
        f["productId"] = c.getProductId();
        f["name"] = c.getName();
        f["version"] = c.getVersion();
        f["arch"] = c.getArch();
        f["grade"] = c.getGrade();
        f["edition"] = c.getEdition();
        f["execution"] = c.getExecution();
        std::string list;
        for (const auto& id : c.getProductList())
            list += "[" + id + "]";
        f["productList"] = list;
        // Records whether the certificate accepts product id "101". The case built for product 101
        // expects "1"; the one built for product 202 expects "0".
        f["validateById(101)"] = c.validateById("101") ? "1" : "0";
        break;
    }
    case Type::Product: {
        pki::ProductCert c(path);
        baseFields(c, f);
        f["id"] = c.getId();
        f["name"] = c.getName();
        f["productVersion"] = c.getVersion();
        f["arch"] = c.getArch();
        f["edition"] = c.getEdition();
        f["execution"] = c.getExecution();
        break;
    }
    case Type::Generic:
        // A plain Certificate has no getters beyond those baseFields() reads.
        baseFields(Certificate(path), f);
        break;
    }
    return f;
}

// Subject and issuer of the test root, in the comma-joined form getSubject() and getIssuer()
// return.
const std::string kRoot = "CN=Morvek Test Root CA,O=Morvek Test";

struct FieldCase {
    const char* name;
    Type type;
    // Writes the certificate to the first path and, for the kinds that need one, its key to the
    // second. A false result stops the whole test.
    std::function<bool(const std::string& cert, const std::string& key)> make;
    // Only the listed names are checked; fields left out of a case are not compared.
    Fields expected;
};

// Both strings are GeneralizedTime (YYYYMMDDHHMMSSZ) and are passed through unchanged as the
// helpers' validity.
ms::test::Validity dates(const char* start, const char* end)
{
    return {start, end};
}

} // namespace

// The time zone must not shift the lifetime: run the whole table in one
// far from UTC.
TEST_F(PkiTest, ReportsEveryFieldOfGeneratedCertificates)
{
    // The zone is set before any certificate is read, and tzset() makes the C library use it at
    // once. The expected epoch values are UTC; for example, 2024-01-01 00:00:00 UTC is 1704067200.
    // Any local offset leaking into the conversion would shift them.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    const std::string name49(49, 'N'); // its DER length octet is '1'

    const std::vector<FieldCase> cases = {
        {"consumer", Type::Consumer,
         [](auto cert, auto key) {
             // The organization contains blanks. The expected subject keeps them, but the owner
             // field expects them removed. notAfter 2335219200 is 2044-01-01 UTC.
             return ms::test::makeConsumerCert("7d0c3b6e-52a1-4b8e-9c35-0f1a2b3c4d5e",
                                               "Org With Blanks", cert, key,
                                               dates("20240101000000Z", "20440101000000Z"));
         },
         {{"type", "2"}, {"loaded", "1"}, {"valid", "1"}, {"expired", "0"},
          {"uuid", "7d0c3b6e-52a1-4b8e-9c35-0f1a2b3c4d5e"}, {"owner", "OrgWithBlanks"},
          {"subject", "CN=7d0c3b6e-52a1-4b8e-9c35-0f1a2b3c4d5e,O=Org With Blanks"},
          {"issuer", kRoot}, {"notBefore", "1704067200"}, {"notAfter", "2335219200"},
          {"notBeforeText", "Jan  1 00:00:00 2024 GMT"},
          {"notAfterText", "Jan  1 00:00:00 2044 GMT"},
          {"signature", "sha256WithRSAEncryption"}, {"publicKey", "rsaEncryption"},
          {"version", "2"}}},
        {"expired entitlement", Type::Entitlement,
         [](auto cert, auto key) {
             // The validity ended in 2021, so the certificate loads but reports invalid and
             // expired. Serial "FF" is expected as 38 zeros followed by FF, which is the 40-digit
             // form.
             ms::test::EntitlementOptions o;
             o.validity = dates("20200101000000Z", "20210101000000Z");
             o.product = ms::test::ProductInfo{"101", "MLserver extended 8.2", "8.2", "x86_64"};
             o.grade = "premium";
             // Edition and execution are not set in the options, yet this case expects "server"
             // and "extended".
             return ms::test::makeEntitlementCert("ent-expired", "acme", "FF", cert, key, o);
         },
         {{"type", "3"}, {"loaded", "1"}, {"valid", "0"}, {"expired", "1"},
          {"id", "ent-expired"}, {"owner", "acme"}, {"serial", std::string(38, '0') + "FF"},
          {"productId", "101"}, {"name", "MLserver extended 8.2"}, {"version", "8.2"},
          {"arch", "x86_64"}, {"grade", "premium"}, {"edition", "server"},
          {"execution", "extended"}, {"productList", "[101]"}, {"validateById(101)", "1"},
          {"notBefore", "1577836800"}, {"notAfter", "1609459200"}, {"issuer", kRoot},
          {"extensions", "5"}}},
        {"entitlement not yet valid, 49-byte name", Type::Entitlement,
         [name49](auto cert, auto key) {
             // The lifetime starts in 2090. The table expects invalid and also expired, so
             // isExpired is true for a lifetime not yet begun. A 40-digit hex serial comes back
             // exactly as given. Grade, edition and execution are unset and expected empty.
             ms::test::EntitlementOptions o;
             o.validity = dates("20900101000000Z", "20910630000000Z");
             o.product = ms::test::ProductInfo{"202", name49, "1", "aarch64"};
             return ms::test::makeEntitlementCert(
                 "ent-future", "Other Org", "0123456789ABCDEF0123456789ABCDEF01234567", cert,
                 key, o);
         },
         {{"valid", "0"}, {"expired", "1"}, {"id", "ent-future"}, {"owner", "OtherOrg"},
          {"serial", "0123456789ABCDEF0123456789ABCDEF01234567"}, {"name", name49},
          {"productId", "202"}, {"arch", "aarch64"}, {"grade", ""}, {"edition", ""},
          {"execution", ""}, {"validateById(101)", "0"}, {"notBefore", "3786912000"},
          {"notAfter", "3834000000"}}},
        {"entitlement without product", Type::Entitlement,
         [](auto cert, auto key) {
             // With no options there are no product extensions. The product getters give "",
             // productList gives "[]" and the extension count is 0. Serial "1000" is padded to 36
             // zeros followed by 1000.
             return ms::test::makeEntitlementCert("ent-bare", "acme", "1000", cert, key);
         },
         {{"valid", "1"}, {"id", "ent-bare"}, {"productId", ""}, {"name", ""},
          {"productList", "[]"}, {"serial", std::string(36, '0') + "1000"},
          {"extensions", "0"}}},
        {"product, UTF8String", Type::Product,
         [](auto cert, auto) {
             // Product certificates take no key path. The table expects type 1, a subject of
             // "CN=Product " followed by the id, and 7 counted extensions.
             ms::test::ProductOptions o;
             o.edition = "server";
             o.execution = "standard";
             o.grade = "gold";
             return ms::test::makeProductCert("69", "Morvek Linux Server", "2.5", "x86_64", cert,
                                              o);
         },
         {{"type", "1"}, {"valid", "1"}, {"id", "69"}, {"name", "Morvek Linux Server"},
          {"productVersion", "2.5"}, {"arch", "x86_64"}, {"edition", "server"},
          {"execution", "standard"}, {"extensions", "7"}, {"subject", "CN=Product 69"}}},
        {"product, IA5String", Type::Product,
         [](auto cert, auto) {
             // The same fields are encoded as IA5String; execution is left unset and must read as
             // "".
             ms::test::ProductOptions o;
             o.stringType = "ia5";
             o.edition = "desktop";
             return ms::test::makeProductCert("70", "Morvek Desktop", "3", "i386", cert, o);
         },
         {{"id", "70"}, {"name", "Morvek Desktop"}, {"productVersion", "3"}, {"arch", "i386"},
          {"edition", "desktop"}, {"execution", ""}}},
        {"product, PrintableString", Type::Product,
         [](auto cert, auto) {
             // PrintableString encoding, with a name that holds parentheses and blanks.
             ms::test::ProductOptions o;
             o.stringType = "printable";
             return ms::test::makeProductCert("71", "Morvek (Edge) 1.0", "1.0", "s390x", cert,
                                              o);
         },
         {{"id", "71"}, {"name", "Morvek (Edge) 1.0"}, {"arch", "s390x"}}},
        // Texts decoded as strings keep their leading punctuation and non-ASCII letters.
        {"product, punctuation and UTF-8", Type::Product,
         [](auto cert, auto) {
             ms::test::ProductOptions o;
             o.edition = "-beta";
             return ms::test::makeProductCert("72", "Prödukt ✓", "(rc1)", "x86_64", cert, o);
         },
         {{"name", "Prödukt ✓"}, {"productVersion", "(rc1)"}, {"edition", "-beta"}}},
        // A value that is not a text string falls back to the octet walk.
        {"product, OCTET STRING value", Type::Product,
         [](auto cert, auto) {
             // rawExtensions sets key=hex DER pairs directly. Edition gets an OCTET STRING instead
             // of a text string, and execution gets another raw value that the table expects to
             // read as "".
             ms::test::ProductOptions o;
             o.rawExtensions = {std::string(pki::keys::product::edition) + "=04032D6162",
                                std::string(pki::keys::product::execution) + "=0C00"};
             return ms::test::makeProductCert("73", "Odd", "1", "x86_64", cert, o);
         },
         {{"edition", "ab"}, {"execution", ""}, {"name", "Odd"}}},
        {"root CA as a plain certificate", Type::Generic,
         [](auto cert, auto) {
             // The root CA file is copied unchanged. The bool from copy_file is the case's
             // success, and the key path goes unused.
             return fs::copy_file(ms::test::caCertFile(), cert);
         },
         {{"type", "0"}, {"valid", "1"}, {"subject", kRoot}, {"issuer", kRoot},
          {"version", "2"}, {"extensions", "0"}}},
    };

    // index advances once per case, on the key line, so a certificate and its key share a number
    // (cert0.pem, key0.pem). Each case writes fresh files.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cert = dir() + "/cert" + std::to_string(index) + ".pem";
        const std::string key = dir() + "/key" + std::to_string(index++) + ".pem";
        // ASSERT ends the test, since a failed generation leaves nothing to read.
        ASSERT_TRUE(c.make(cert, key));
        const Fields fields = report(cert, c.type);
        for (const auto& [field, value] : c.expected) {
            // A name missing from report()'s map fails here, before at() on the next line could
            // throw.
            ASSERT_TRUE(fields.count(field)) << field;
            EXPECT_EQ(fields.at(field), value) << "field " << field;
        }
        // This runs after every case, so a leftover OpenSSL error is traced to the case that left
        // it. The check also clears the queue.
        expectNoOpenSslErrors();
    }
    // Drops TZ and reloads it, so later tests in the process see the default zone.
    unsetenv("TZ");
    tzset();
}

TEST_F(PkiTest, EntitlementAndPlainCertificateGiveTheTwoSerialForms)
{
    struct Case {
        const char* hex;
        std::string entitlement;
        std::string plain;
    };
    // Only EntitlementCert reports the serial as 40 uppercase hex digits, zero-padded on the left.
    // Certificate and the other subclasses give it in decimal, e.g. FF becomes 255 and 01 becomes
    // 1. The 40-digit serials show that long values are neither truncated nor reordered.
    const std::vector<Case> cases = {
        {"FF", std::string(38, '0') + "FF", "255"},
        {"01", std::string(39, '0') + "1", "1"},
        {"0123456789ABCDEF0123456789ABCDEF01234567", "0123456789ABCDEF0123456789ABCDEF01234567",
         "6495562832581790663061892574634853316331521383"},
        {"FEDCBA9876543210FEDCBA9876543210FEDCBA98", "FEDCBA9876543210FEDCBA9876543210FEDCBA98",
         "1455006074498321127540622940141648166339601021592"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string cert = dir() + "/" + c.hex + ".pem";
        // Every case reuses one key path; only the certificate files differ, each named after its
        // hex serial.
        ASSERT_TRUE(ms::test::makeEntitlementCert("e", "o", c.hex, cert, dir() + "/k.pem"));
        EXPECT_EQ(pki::EntitlementCert(cert).getSerialNumber(), c.entitlement);
        // The same file is read through three more classes, and each must give the decimal form.
        EXPECT_EQ(Certificate(cert).getSerialNumber(), c.plain);
        EXPECT_EQ(pki::ConsumerCert(cert).getSerialNumber(), c.plain);
        EXPECT_EQ(pki::ProductCert(cert).getSerialNumber(), c.plain);
    }
    expectNoOpenSslErrors();
}

// Whatever sits at the path, a certificate that cannot be read is an empty
// object with one warning, and OpenSSL is left clean.
TEST_F(PkiTest, UnreadableFilesGiveEmptyObjects)
{
    // Half the PEM text cuts through the base64 body and loses the END line.
    const std::string pem = ms::test::readText(ms::test::caCertFile());
    const std::string truncated = pem.substr(0, pem.size() / 2);

    // The same certificate in DER form.
    std::string der;
    {
        // Re-encodes the root as DER, so the test holds a valid certificate in a form the loader
        // must reject. Given a null output pointer, i2d_X509 allocates the buffer, hence
        // OPENSSL_free.
        FILE* f = fopen(ms::test::caCertFile().c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(x, nullptr);
        unsigned char* out = nullptr;
        const int len = i2d_X509(x, &out);
        ASSERT_GT(len, 0);
        der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
        OPENSSL_free(out);
        X509_free(x);
    }

    struct Case {
        const char* name;
        std::function<void(const std::string&)> place;
        // Text the last log line must contain. The read-failure message covers every input that
        // opens but yields no certificate; a directory or FIFO fails earlier, at open.
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"missing file", [](auto&) {}, "does not exists"},
        {"empty file", [](auto& p) { ms::test::writeText(p, ""); },
         "Failed to read X509 certificate from file"},
        {"DER file", [&](auto& p) { ms::test::writeText(p, der); },
         "Failed to read X509 certificate from file"},
        {"malformed PEM",
         [](auto& p) {
             ms::test::writeText(p, "-----BEGIN CERTIFICATE-----\n@@not base64@@\n"
                                    "-----END CERTIFICATE-----\n");
         },
         "Failed to read X509 certificate from file"},
        {"truncated PEM", [&](auto& p) { ms::test::writeText(p, truncated); },
         "Failed to read X509 certificate from file"},
        {"private key in place of a certificate",
         [](auto& p) { fs::copy_file(ms::test::caKeyFile(), p); },
         "Failed to read X509 certificate from file"},
        {"directory", [](auto& p) { fs::create_directory(p); }, "Failed to open certificate file"},
        {"FIFO", [](auto& p) { mkfifo(p.c_str(), 0644); }, "Failed to open certificate file"},
    };

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir() + "/case" + std::to_string(index++) + ".pem";
        c.place(path);
        // The log size is taken before construction, so only the warnings from the objects below
        // are counted.
        const auto before = logLines().size();

        // One object per class, each constructed from the same path and each expected to log once.
        const pki::ConsumerCert consumer(path);
        const pki::EntitlementCert entitlement(path);
        const pki::ProductCert product(path);
        const Certificate plain(path);
        for (const Certificate* cert :
             std::vector<const Certificate*>{&consumer, &entitlement, &product, &plain}) {
            EXPECT_FALSE(cert->isLoaded());
            EXPECT_FALSE(cert->isValid());
            // An unloaded certificate reports expired and a {0, 0} lifetime, yet keeps its path.
            EXPECT_TRUE(cert->isExpired());
            EXPECT_EQ(cert->getSerialNumber(), "");
            EXPECT_EQ(cert->getSubject(), "");
            EXPECT_EQ(cert->getIssuer(), "");
            EXPECT_EQ(cert->getNotAfter(), "");
            EXPECT_EQ(cert->getLifeTime(), (std::pair<time_t, time_t>{0, 0}));
            EXPECT_FALSE(cert->getCertificateVersion().has_value());
            EXPECT_TRUE(cert->getCustomFields().empty());
            EXPECT_EQ(cert->path(), path);
        }
        EXPECT_EQ(consumer.getUuid(), "");
        EXPECT_EQ(entitlement.getId(), "");
        EXPECT_EQ(entitlement.getProductId(), "");
        EXPECT_EQ(product.getName(), "");
        // fromChain on the same path yields nothing and must add no log line, which the count
        // below relies on.
        EXPECT_TRUE(Certificate::fromChain(path).empty());

        const auto lines = logLines();
        // Four constructed objects give exactly four lines; a fifth would mean fromChain logged or
        // some class warned twice.
        ASSERT_EQ(lines.size(), before + 4) << "one warning per object";
        // Only the last line is examined; it must hold the reason, the path and the WARNING level.
        EXPECT_NE(lines.back().find(c.warning), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(path), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("WARNING"), std::string::npos) << lines.back();
        expectNoOpenSslErrors();
    }
}

TEST_F(PkiTest, ChainFileIsReadInOrderUpToADamagedBlock)
{
    const std::string server = ms::test::serverCertFile();
    // The server file holds the leaf followed by the intermediate. fromChain returns them in file
    // order, each carrying the file's path and the Generic type.
    const auto chain = Certificate::fromChain(server);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].getSubject(), "CN=127.0.0.1,O=Morvek Test");
    EXPECT_EQ(chain[1].getSubject(), "CN=Morvek Test Intermediate CA,O=Morvek Test");
    EXPECT_EQ(chain[0].path(), server);
    EXPECT_EQ(chain[1].path(), server);
    EXPECT_EQ(chain[0].getType(), Type::Generic);
    // The constructor takes the first one only.
    EXPECT_EQ(Certificate(server).getSubject(), chain[0].getSubject());

    const std::string ca = ms::test::readText(ms::test::caCertFile());
    const std::string damaged = dir() + "/damaged.pem";
    // The file holds the root, then a block whose body is not a certificate, then the client
    // certificate. Reading stops at the damaged block, so only the root is returned and the client
    // certificate after it is dropped.
    ms::test::writeText(damaged, ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                                     ms::test::readText(ms::test::clientCertFile()));
    const auto partial = Certificate::fromChain(damaged);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].getSubject(), kRoot);

    EXPECT_TRUE(Certificate::fromChain(dir() + "/missing.pem").empty());
    // Neither the damaged block nor the missing file writes a log line, unlike the constructors in
    // the unreadable-file test.
    EXPECT_TRUE(logLines().empty()) << "reading a chain logs nothing";
    expectNoOpenSslErrors();
}

TEST_F(PkiTest, DuplicateExtensionsFirstNonEmptyVersusLast)
{
    FILE* f = fopen(ms::test::clientCertFile().c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(x509, nullptr);

    // The flag 1 makes OBJ_txt2obj accept only the dotted numeric form, not a short or long name.
    ASN1_OBJECT* oid = OBJ_txt2obj(std::string(pki::keys::product::name).c_str(), 1);
    ASSERT_NE(oid, nullptr);
    // Three extensions with the same OID are appended in order, holding "", "first" and "second".
    for (const char* text : {"", "first", "second"}) {
        ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
        ASN1_STRING_set(s, text, -1);
        unsigned char* der = nullptr;
        // Each text is DER-encoded as a UTF8String, and that encoding is wrapped in the OCTET
        // STRING that forms the extension's value.
        const int len = i2d_ASN1_UTF8STRING(s, &der);
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, der, len);
        X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
        ASSERT_NE(ext, nullptr);
        // X509_add_ext stores a duplicate, so the local extension, value and string are freed
        // straight after. Index -1 appends at the end.
        X509_add_ext(x509, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(value);
        OPENSSL_free(der);
        ASN1_UTF8STRING_free(s);
    }
    ASN1_OBJECT_free(oid);

    // Built from memory, so path() is empty. The test does not free x509 after handing it over.
    const Certificate cert = Certificate::fromX509(x509);
    EXPECT_TRUE(cert.isLoaded());
    EXPECT_EQ(cert.path(), "");
    // getCustomField skips the empty first value and returns "first". The getCustomFields map
    // holds "second", because later duplicates overwrite earlier ones. An OID that is absent gives
    // "".
    EXPECT_EQ(cert.getCustomField(pki::keys::product::name), "first");
    const auto fields = cert.getCustomFields();
    ASSERT_TRUE(fields.count(std::string(pki::keys::product::name)));
    EXPECT_EQ(fields.at(std::string(pki::keys::product::name)), "second");
    EXPECT_EQ(cert.getCustomField(pki::keys::product::id), "");
    // Copies share the parsed certificate.
    const Certificate copy = cert;
    EXPECT_EQ(copy.getX509().get(), cert.getX509().get());
    expectNoOpenSslErrors();
}

TEST_F(PkiTest, EqualityIsByPathAndRemoveDeletesTheFile)
{
    const std::string path = dir() + "/ca.pem";
    fs::copy_file(ms::test::caCertFile(), path);
    // Loaded before the file is overwritten. broken then reads "garbage" from the same path and
    // fails to load.
    Certificate loaded(path);
    ms::test::writeText(path, "garbage");
    const Certificate broken(path);
    ASSERT_TRUE(loaded.isLoaded());
    ASSERT_FALSE(broken.isLoaded());
    // Equality compares paths only. A loaded and an unloaded object with one path are equal, while
    // the same content under another path is not.
    EXPECT_TRUE(loaded == broken);
    EXPECT_FALSE(loaded == Certificate(ms::test::caCertFile()));

    EXPECT_TRUE(loaded.isExists());
    // remove() deletes the file and unloads the object. With the file gone, a second call returns
    // false.
    EXPECT_TRUE(loaded.remove());
    EXPECT_FALSE(loaded.isLoaded());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(loaded.isExists());
    EXPECT_FALSE(loaded.remove()) << "nothing left to delete";
}

TEST_F(PkiTest, GetCaReadsTheConfiguredCertificate)
{
    // Runs only in the sandbox, where the default CA path is writable and starts out empty.
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "writes below /usr/share";
    const std::string defaultPath = Config::DEFAULT_CA_CERT;
    // Nothing exists at the default path yet, so getCA() returns an unloaded certificate.
    EXPECT_FALSE(utils::getCA().isLoaded());
    fs::create_directories(fs::path(defaultPath).parent_path());
    fs::copy_file(ms::test::caCertFile(), defaultPath);
    EXPECT_EQ(utils::getCA().getSubject(), kRoot);
    EXPECT_EQ(utils::getCA().path(), defaultPath);

    // setCaCert points getCA() at another file. The default is restored afterwards so later tests
    // read the default path again.
    Singleton<Config>::instance()->setCaCert(ms::test::intermediateCertFile());
    EXPECT_EQ(utils::getCA().getSubject(), "CN=Morvek Test Intermediate CA,O=Morvek Test");
    Singleton<Config>::instance()->setCaCert(defaultPath);
}

// What status and listings report as a lifetime is 64 bits wide on every
// host, 32-bit time_t ones (Debian 12 i386, armhf) included.
TEST_F(PkiTest, EntitlementSummaryLifetimeIsRightPast2038)
{
    struct Case {
        const char* start;
        const char* end;
        std::int64_t notBefore;
        std::int64_t notAfter;
    };
    // A pre-1970 start is negative: 1940-01-01 is -946771200. 2038-01-19 03:14:07 is 2147483647,
    // the largest signed 32-bit count, and one second later is 2147483648. The 9999-12-31 23:59:59
    // end is 253402300799.
    const std::vector<Case> cases = {
        {"19400101000000Z", "20300101000000Z", -946771200, 1893456000},
        {"20380119031407Z", "20380119031408Z", 2147483647, 2147483648},
        {"20250101000000Z", "20400101000000Z", 1735689600, 2208988800},
        {"20900101000000Z", "99991231235959Z", 3786912000, 253402300799},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string cert = dir() + "/life" + std::to_string(index) + ".pem";
        const std::string key = dir() + "/life" + std::to_string(index++) + "-key.pem";
        ms::test::EntitlementOptions o;
        o.validity = {c.start, c.end};
        ASSERT_TRUE(ms::test::makeEntitlementCert("ent", "acme", "1", cert, key, o));
        const pki::EntitlementCert loaded(cert);
        // The summary is built from the loaded certificate, and its bounds are compared with the
        // 64-bit table values.
        const pki::EntitlementSummary s = pki::EntitlementSummary::of(loaded);
        EXPECT_EQ(s.notBefore(), c.notBefore);
        EXPECT_EQ(s.notAfter(), c.notAfter);
    }
}
