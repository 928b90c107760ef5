#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// The test PKI, made in the test process with OpenSSL's API (no process is
// started); nothing generated is kept in the tree. Every certificate is
// X.509 v3, signed with SHA-256 by its issuer, subject O then CN as
// UTF8Strings (an empty value is left out, one beyond 64 characters refused),
// and starts with these extensions in this order:
//   CA:   basicConstraints critical CA:TRUE (pathlen:0 for the intermediate
//         pkiDir() holds), keyUsage critical keyCertSign, cRLSign,
//         digitalSignature, subjectKeyIdentifier, then (all but the root)
//         authorityKeyIdentifier with the issuer's key identifier;
//   leaf: basicConstraints critical CA:FALSE, keyUsage critical
//         digitalSignature, keyEncipherment, subjectKeyIdentifier,
//         authorityKeyIdentifier, then extendedKeyUsage (clientAuth for
//         consumers and entitlements, serverAuth for servers; none for
//         products), subjectAltName (servers), the product extensions and
//         the raw extensions.
// The test server makes its consumer and entitlement certificates the same
// way (tests/support/testpki.py). Keys come from a small pool in the PKI
// directory made once with it (support/key_pool.h): the certificates one
// process makes get different keys, and none is the test server's or one of
// the fixed certificates' key. Keys are written with mode 0600,
// certificates with 0644, each file atomically (missing directories made).
//
// Times are UTC "YYYYMMDDHHMMSSZ" (or "YYMMDDHHMMSSZ"), set exactly (UTCTime
// up to 2049, GeneralizedTime after); empty means the default (valid from
// yesterday for ten years). Serials without a value are random (128 bits).
// An empty issuer means the default: the root "ca", or "intermediate" for
// server certificates. An issuer names <pkiDir()>/<issuer>.crt and .key.
namespace ms::test {

// The directory that holds ca.crt/.key (root), intermediate.crt/.key (signed
// by the root), server.crt/.key (127.0.0.1, signed by the intermediate;
// server.crt is the server certificate followed by the intermediate) and
// client.crt/.key (signed by the root), and the key pool (pool/). Made once
// per process (see makePki()) in a fresh temporary directory, removed when
// that process exits. When the environment names MS_TEST_PKI_DIR that
// directory is used (and kept); the variable is set for child processes so
// they reuse the parent's PKI.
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

// Makes in dir what pkiDir() holds, with its key pool, unless it is all
// there. Safe when several processes make the same directory at once: one
// makes it under a lock file, the others find it complete. False (the
// reason printed on stderr) when it cannot be made.
bool makePki(const std::string& dir);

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
    // "rsa" (default, 2048 bits), "ec" (P-256), "ed25519", or "unknown": an
    // RSA key whose algorithm identifier in the certificate is replaced by
    // 1.3.6.1.4.1.60431.9 after signing, so the certificate parses but its
    // key cannot be decoded.
    std::string keyType;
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

// CN = "Product <id>" (no O); the serial is random unless given.
bool makeProductCert(const std::string& id, const std::string& name, const std::string& version,
                     const std::string& arch, const std::string& certFile,
                     const ProductOptions& options = {});

// Many entitlement certificates at once, for load tests: one key shared by
// all, split evenly among the products in the order given, serials
// serialBase, serialBase + 1, ..., written as <dir>/<decimal serial>.pem
// (and <serial>-key.pem with keys). Certificates of one product share the
// subject CN "ent-<product id>", O = owner, in this order.
struct EntitlementBatch {
    std::string owner = "bench";
    Validity validity;
    unsigned long serialBase = 4096;
    bool keys = true;
    std::string keyType;
};

bool makeEntitlementCerts(const std::string& dir, int count, const std::vector<ProductInfo>& products,
                          const EntitlementBatch& batch = {});

// An extra CA (for example an expired intermediate) signed by issuer:
// CN = name, O = "Morvek Test", no path length.
bool makeIntermediateCert(const std::string& name, const std::string& certFile,
                          const std::string& keyFile, const Validity& validity = {},
                          const std::string& issuer = {});

// A server certificate (CN = commonName, O = "Morvek Test"); subjectAltNames
// like "IP:127.0.0.1" (empty: IP:127.0.0.1 and DNS:localhost). With chain,
// the issuing intermediate (any issuer but the root) follows it in certFile.
bool makeServerCert(const std::string& certFile, const std::string& keyFile,
                    const std::vector<std::string>& subjectAltNames = {},
                    const Validity& validity = {}, const std::string& issuer = {},
                    bool chain = true, const std::string& commonName = "127.0.0.1");

// The public key (DER) of a PEM file's first certificate, or of its
// private key; empty when the file holds neither.
std::string publicKeyOf(const std::string& pemFile);

// Whether two PEM files (certificates or keys, in any mix) hold keys of two
// different pairs. A test whose point is a key that does not belong (a key
// of another pair, an old identity to be kept apart from a new one) asserts
// it: with one pair on both sides such a test shows nothing.
::testing::AssertionResult keysDiffer(const std::string& pemFile, const std::string& otherPemFile);

// Rewrites the private key in keyFile encrypted with passphrase (PKCS#8,
// AES-128-CBC, as "openssl pkey -aes128" writes it), in place and keeping
// its mode 0600.
bool encryptKeyFile(const std::string& keyFile, const std::string& passphrase);

} // namespace ms::test
