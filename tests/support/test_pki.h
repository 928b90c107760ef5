#pragma once

#include <optional>
#include <string>
#include <vector>

// The test PKI (tests/support/testpki.py) from C++. Every certificate is made
// at test time with the openssl command; nothing generated is kept in the tree.
//
// Times are UTC "YYYYMMDDHHMMSSZ"; empty means the default (valid from
// yesterday for ten years). An empty issuer means the script's default: the
// root "ca", or "intermediate" for server certificates. An issuer names
// <pkiDir()>/<issuer>.crt and .key.
namespace ms::test {

// The directory that holds ca.crt/.key (root), intermediate.crt/.key (signed
// by the root), server.crt/.key (127.0.0.1, signed by the intermediate;
// server.crt is the server certificate followed by the intermediate) and
// client.crt/.key (signed by the root). Made once per process in a fresh
// temporary directory, removed when that process exits. When the
// environment names MS_TEST_PKI_DIR that directory is used (and kept); the
// variable is set for child processes so they reuse the parent's PKI.
// Empty when the PKI cannot be made (the reason is printed on stderr).
std::string pkiDir();

// Paths inside pkiDir().
std::string caCertFile();
std::string caKeyFile();
std::string intermediateCertFile();
std::string intermediateKeyFile();
std::string serverCertFile();
std::string serverKeyFile();
std::string clientCertFile();
std::string clientKeyFile();

// The script's path and a raw call: testpki.py <args...> through the tests'
// Python interpreter.
// The script's diagnostics are appended to *errors when given.
std::string testPkiScript();
bool runTestPki(const std::vector<std::string>& args, std::string* errors = nullptr);

struct Validity {
    std::string start;
    std::string end;
};

// CN = uuid, O = owner.
bool makeConsumerCert(const std::string& uuid, const std::string& owner,
                      const std::string& certFile, const std::string& keyFile,
                      const Validity& validity = {}, const std::string& issuer = {});

struct ProductInfo {
    std::string id;
    std::string name;
    std::string version;
    std::string arch;
};

// How product extension texts are encoded: "utf8" (default), "ia5" or
// "printable". rawExtensions are "OID=DERHEX" entries added verbatim.
struct EntitlementOptions {
    Validity validity;
    std::optional<ProductInfo> product;
    std::optional<std::string> grade;
    std::string stringType;
    std::vector<std::string> rawExtensions;
    std::string issuer;
    std::string keyType; // "rsa" (default), "ec", "ed25519" or "unknown"
};

// CN = entitlement id, O = owner, serial given as 1 to 40 hex digits.
bool makeEntitlementCert(const std::string& id, const std::string& owner,
                         const std::string& serialHex, const std::string& certFile,
                         const std::string& keyFile, const EntitlementOptions& options = {});

struct ProductOptions {
    std::optional<std::string> grade;
    std::optional<std::string> execution;
    std::optional<std::string> edition;
    std::string keyFile; // empty: the key is thrown away
    Validity validity;
    std::string serialHex;
    std::string stringType;
    std::vector<std::string> rawExtensions;
    std::string issuer;
    std::string keyType; // as for EntitlementOptions
};

bool makeProductCert(const std::string& id, const std::string& name, const std::string& version,
                     const std::string& arch, const std::string& certFile,
                     const ProductOptions& options = {});

// Many entitlement certificates at once, for load tests: one key shared by
// all, split evenly among the products in the order given, serials
// serialBase, serialBase + 1, ..., written as <dir>/<decimal serial>.pem
// (and <serial>-key.pem with keys). Certificates of one product share the
// subject CN "ent-<product id>", O = owner.
struct EntitlementBatch {
    std::string owner = "bench";
    Validity validity;
    unsigned long serialBase = 4096;
    bool keys = true;
    std::string keyType;
};

bool makeEntitlementCerts(const std::string& dir, int count, const std::vector<ProductInfo>& products,
                          const EntitlementBatch& batch = {});

// An extra CA (for example an expired intermediate) signed by issuer.
bool makeIntermediateCert(const std::string& name, const std::string& certFile,
                          const std::string& keyFile, const Validity& validity = {},
                          const std::string& issuer = {});

// A server certificate; subjectAltNames like "IP:127.0.0.1" (empty: IP:127.0.0.1
// and DNS:localhost). With chain, the issuing intermediate follows it in certFile.
bool makeServerCert(const std::string& certFile, const std::string& keyFile,
                    const std::vector<std::string>& subjectAltNames = {},
                    const Validity& validity = {}, const std::string& issuer = {},
                    bool chain = true);

} // namespace ms::test
