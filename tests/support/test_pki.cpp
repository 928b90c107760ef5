/*
 * Builds the test PKI (a root, an intermediate, server and client certificates and a key pool in
 * one directory) and issues further certificates on request. pkiDir() finds or makes that
 * directory once per process under a mutex and caches it in g_dir, while makePki() uses a file
 * lock so several processes can share one directory. Each public make* function fills a Request
 * with subject, extensions, validity, serial, issuer name and output paths, then passes it through
 * issueWithPooledKey to issueWithKey. That step loads the issuer's .crt and .key from the PKI
 * directory, signs, and writes the key before the certificate. Failures print "testpki: <reason>"
 * on stderr and answer false.
 */
#include "support/test_pki.h"

#include "support/atomic_file.h"
#include "support/certificate_fields.h"
#include "support/certificate_issuer.h"
#include "support/key_pool.h"
#include "support/sandbox.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace ms::test {
namespace {

// The O value of the fixed certificates and of extra intermediates.
const char* const OWNER_OF_THE_PKI = "Morvek Test";

// The eight files makeInitFiles writes; isComplete also requires every file the key pool lists.
const char* const INIT_FILES[] = {"ca.crt",     "ca.key",     "intermediate.crt", "intermediate.key",
                                  "server.crt", "server.key", "client.crt",       "client.key"};

// The cached result of pkiDir(); empty until a PKI was found or made.
std::string g_dir;
// Set only when this process created the directory, so a forked child (another pid) never deletes
// it at exit.
pid_t g_owner = 0;

void removeOwnDir()
{
    // Only the process that made the directory removes it.
    if (!g_dir.empty() && getpid() == g_owner) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}

// Always false, so callers can write "return report(error)" or "ok || report(error)".
bool report(const std::string& error)
{
    std::cerr << "testpki: " << error << std::endl;
    return false;
}

// Everything the PKI directory holds; each file is written atomically, so a
// file that exists is complete.
bool isComplete(const std::string& dir)
{
    // The full list is rebuilt on each call: the fixed files followed by the pool's files.
    std::vector<std::string> names(std::begin(INIT_FILES), std::end(INIT_FILES));
    for (const auto& name : KeyPool::files())
        names.push_back(name);
    for (const auto& name : names) {
        std::error_code ec;
        // The error_code overload makes an unreadable or missing path count as incomplete rather
        // than throw.
        if (!std::filesystem::is_regular_file(dir + "/" + name, ec))
            return false;
    }
    return true;
}

std::string inDir(const char* name)
{
    const std::string dir = pkiDir();
    // Empty when pkiDir() failed, so the accessors never answer a bare "/ca.crt".
    return dir.empty() ? std::string() : dir + "/" + name;
}


ProductValues productValues(const ProductInfo& product)
{
    // Tags id, name, version and arch with 1 to 4; callers append tags 5 to 7 after these.
    return {{1, product.id}, {2, product.name}, {3, product.version}, {4, product.arch}};
}

// --- issuing -----------------------------------------------------------------

struct Request {
    CertificateFields fields;
    std::string issuer; // <dir>/<issuer>.crt and .key; empty: self-signed
    // Always written, mode 0644.
    std::string certFile;
    std::string keyFile; // empty: the key is thrown away
    std::string chainFile; // appended to the certificate when set
};

std::string issuerFile(const std::string& dir, const std::string& issuer, const char* extension)
{
    // For example dir "/tmp/p", issuer "ca" and ".key" give "/tmp/p/ca.key".
    return dir + "/" + issuer + extension;
}

std::optional<CertificateIssuer> loadIssuer(const std::string& dir, const std::string& name, std::string& error)
{
    // An empty name means self-signed, as for the root.
    if (name.empty())
        return CertificateIssuer::selfSigning();
    return CertificateIssuer::load(issuerFile(dir, name, ".crt"), issuerFile(dir, name, ".key"), error);
}

// Writes the key (unless it is thrown away) before the certificate, as a
// reader of the certificate may go on to its key.
bool issueWith(const CertificateIssuer& issuer, const Request& request, EVP_PKEY* key, const std::string& keyPem,
               std::string& error)
{
    // An empty PEM means the issue failed, with error holding the reason.
    std::string pem = issuer.issue(request.fields, key, error);
    if (pem.empty())
        return false;
    // The chain file's text follows the new certificate, so the file holds the leaf first, then
    // its issuer.
    if (!request.chainFile.empty())
        pem += readText(request.chainFile);
    if (!request.keyFile.empty() && !writeFileAtomically(request.keyFile, keyPem, 0600, error))
        return false;
    return writeFileAtomically(request.certFile, pem, 0644, error);
}

bool issueWithKey(const std::string& dir, const Request& request, EVP_PKEY* key, const std::string& keyPem,
                  std::string& error)
{
    const std::optional<CertificateIssuer> issuer = loadIssuer(dir, request.issuer, error);
    // The issuer is loaded fresh for every request; an empty optional counts as failure, with
    // error already filled by the loader.
    return issuer && issueWith(*issuer, request, key, keyPem, error);
}

// keyType: "rsa" (empty), "ec", "ed25519" or "unknown".
bool issueWithPooledKey(const Request& request, const std::string& keyType)
{
    // No report here: every path on which pkiDir() answers empty has already printed its reason.
    const std::string dir = pkiDir();
    if (dir.empty())
        return false;
    std::string error;
    const std::string type = keyType.empty() ? "rsa" : keyType;
    // The pool is asked for the key type by name, "unknown" included.
    const std::optional<PooledKey> key = KeyPool::take(dir, type, error);
    // Copied because the caller's request is const and the unknown-algorithm flag must be set on
    // it.
    Request made = request;
    made.fields.unknownKeyAlgorithm = type == "unknown";
    if (!key || !issueWithKey(dir, made, key->key.get(), key->pem, error))
        return report(error);
    return true;
}

std::vector<std::pair<std::string, std::string>> subject(const std::string& commonName, const std::string& owner)
{
    // O before CN, the order the fixed certificates use.
    return {{"O", owner}, {"CN", commonName}};
}

// --- the directory itself -----------------------------------------------------

// An exclusive lock on path, held until the descriptor is closed; -1 when
// it cannot be had.
int lockExclusively(const std::string& path)
{
    // O_CREAT makes the lock file on first use; O_CLOEXEC keeps started programs from inheriting
    // the held lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int locked = -1;
    // Retries flock only when a signal interrupted it; the loop stops on success, on any other
    // error, or at once when open failed.
    while (fd >= 0 && (locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (fd >= 0 && locked != 0) {
        // errno is saved across close() so the caller's strerror(errno) reports the flock failure;
        // when open failed, fd is -1 and open's errno reaches the caller unchanged.
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// Validity and serial are left unset here; makeInitFiles sets them before issuing.
Request initRequest(const std::string& dir, const char* name, const char* commonName, Extensions extensions,
                    const char* issuer)
{
    Request request;
    request.fields.subject = subject(commonName, OWNER_OF_THE_PKI);
    request.fields.extensions = std::move(extensions);
    request.issuer = issuer;
    request.certFile = dir + "/" + name + ".crt";
    request.keyFile = dir + "/" + name + ".key";
    return request;
}

bool makeInitFiles(const std::string& dir, std::string& error)
{
    // The intermediate gets the ",pathlen:0" suffix and the root an empty one.
    Extensions intermediate = caExtensions(",pathlen:0");
    intermediate.emplace_back("authorityKeyIdentifier", "keyid");
    Extensions server = leafExtensions("serverAuth");
    server.emplace_back("subjectAltName", "IP:127.0.0.1,DNS:localhost");
    // Order matters: each issuer's files are written before any certificate it signs, since
    // issueWithKey reads them back from dir.
    std::vector<Request> requests{
        initRequest(dir, "ca", "Morvek Test Root CA", caExtensions(""), ""),
        initRequest(dir, "intermediate", "Morvek Test Intermediate CA", intermediate, "ca"),
        initRequest(dir, "server", "127.0.0.1", server, "intermediate"),
        initRequest(dir, "client", "morvek-test-client", leafExtensions("clientAuth"), "ca")};
    // Index 2 is the server, so server.crt ends with intermediate.crt, already written at index 1.
    requests[2].chainFile = dir + "/intermediate.crt";

    // One RSA key per request, generated together; the pool is not used for the fixed
    // certificates.
    const std::vector<KeyPtr> keys = generateKeys(std::vector<std::string>(requests.size(), "rsa"));
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string pem = privateKeyPem(keys[i].get());
        if (pem.empty()) {
            error = "cannot generate the key of " + requests[i].certFile + ": " + openSslErrors();
            return false;
        }
        // Empty validity and serial select the defaults.
        if (!setValidity(requests[i].fields, {}, error) || !setSerial(requests[i].fields, {}, error)
            || !issueWithKey(dir, requests[i], keys[i].get(), pem, error))
            return false;
    }
    return true;
}

bool makePkiIn(const std::string& dir, std::string& error)
{
    // Checked before the lock too, so a process without write access (a test
    // that dropped root) can still use a finished directory.
    if (isComplete(dir))
        return true;
    std::error_code ec;
    // Errors are ignored here; a directory that cannot be made shows up as the lock's failure.
    std::filesystem::create_directories(dir, ec);
    // The lock file stays in the directory afterwards; only the held flock matters.
    const int lock = lockExclusively(dir + "/.testpki.lock");
    if (lock < 0) {
        error = "cannot lock " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Whoever held the lock before may have made it all meanwhile.
    const bool made = isComplete(dir) || (KeyPool::make(dir, error) && makeInitFiles(dir, error));
    ::close(lock);
    return made;
}

} // namespace

bool makePki(const std::string& dir)
{
    std::string error;
    return makePkiIn(dir, error) || report(error);
}

std::string pkiDir()
{
    // Serialises threads so only one makes the directory; later calls return the cached g_dir.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!g_dir.empty())
        return g_dir;

    // The usual case under CTest: a fixture made the PKI once for the run.
    if (const char* env = std::getenv("MS_TEST_PKI_DIR"); env && *env && isComplete(env)) {
        g_dir = env;
        return g_dir;
    }

    std::string dir;
    bool own = false;
    // A named but incomplete directory is made in place and never removed, since own stays false.
    if (const char* env = std::getenv("MS_TEST_PKI_DIR"); env && *env) {
        dir = env;
    } else {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        // Falls back to /tmp when the system temporary directory cannot be determined.
        if (ec)
            base = "/tmp";
        std::string tmpl = (base / "ms-testpki-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
        if (!mkdtemp(tmpl.data())) {
            std::cerr << "testpki: mkdtemp: " << std::strerror(errno) << std::endl;
            return {};
        }
        chmod(tmpl.c_str(), 0755); // tests that drop root still read the certificates
        dir = tmpl;
        own = true;
    }
    // On failure g_dir stays empty, so the next call tries again from the start.
    if (!makePki(dir)) {
        if (own) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        return {};
    }
    g_dir = dir;
    if (own) {
        g_owner = getpid();
        // Processes started later find this directory complete through the environment and reuse
        // it instead of making their own.
        setenv("MS_TEST_PKI_DIR", dir.c_str(), 1);
        // Registered at most once, since later calls return early at the cached g_dir.
        std::atexit(removeOwnDir);
    }
    return g_dir;
}

// Each accessor answers an empty path when pkiDir() failed.
std::string caCertFile() { return inDir("ca.crt"); }
std::string caKeyFile() { return inDir("ca.key"); }
std::string intermediateCertFile() { return inDir("intermediate.crt"); }
std::string intermediateKeyFile() { return inDir("intermediate.key"); }
std::string serverCertFile() { return inDir("server.crt"); }
std::string serverKeyFile() { return inDir("server.key"); }
std::string clientCertFile() { return inDir("client.crt"); }
std::string clientKeyFile() { return inDir("client.key"); }

bool makeConsumerCert(const std::string& uuid, const std::string& owner,
                      const std::string& certFile, const std::string& keyFile,
                      const Validity& validity, const std::string& issuer)
{
    // The root signs unless an issuer is named; no chain is appended.
    Request request{{}, issuer.empty() ? "ca" : issuer, certFile, keyFile, {}};
    request.fields.subject = subject(uuid, owner);
    request.fields.extensions = leafExtensions("clientAuth");
    std::string error;
    if (!setValidity(request.fields, validity, error) || !setSerial(request.fields, {}, error))
        return report(error);
    return issueWithPooledKey(request, {});
}

bool makeEntitlementCert(const std::string& id, const std::string& owner,
                         const std::string& serialHex, const std::string& certFile,
                         const std::string& keyFile, const EntitlementOptions& options)
{
    Request request{{}, options.issuer.empty() ? "ca" : options.issuer, certFile, keyFile, {}};
    request.fields.subject = subject(id, owner);
    request.fields.extensions = leafExtensions("clientAuth");
    ProductValues values;
    if (options.product)
        values = productValues(*options.product);
    // The grade is always appended as tag 5, passed through as the optional it is.
    values.emplace_back(5, options.grade);
    std::string error;
    // Unlike other certificates', an entitlement's serial is never random.
    if (serialHex.empty())
        return report("an entitlement certificate needs a serial");
    // Validity, serial, product extensions and raw extensions are added in turn, then the whole
    // extension list is checked for repeats.
    if (!setValidity(request.fields, options.validity, error) || !setSerial(request.fields, serialHex, error)
        || !addProductExtensions(request.fields.extensions, values, options.stringType, error)
        || !addRawExtensions(request.fields.extensions, options.rawExtensions, error)
        || !uniqueExtensions(request.fields.extensions, error))
        return report(error);
    return issueWithPooledKey(request, options.keyType);
}

bool makeEntitlementCerts(const std::string& dir, int count, const std::vector<ProductInfo>& products,
                          const EntitlementBatch& batch)
{
    const std::string pki = pkiDir();
    if (pki.empty())
        return false;
    if (count < 0 || products.empty())
        return report("entitlements need a count and at least one product");
    std::string error;
    const std::string keyType = batch.keyType.empty() ? "rsa" : batch.keyType;
    // One key and one loaded issuer serve every certificate of the batch.
    const std::optional<PooledKey> key = KeyPool::take(pki, keyType, error);
    const std::optional<CertificateIssuer> issuer = loadIssuer(pki, "ca", error);
    if (!key || !issuer)
        return report(error);
    // Earlier products take the remainder: count 7 over 3 products gives 2 each plus 1, so shares
    // of 3, 2 and 2.
    const int perProduct = count / static_cast<int>(products.size());
    const int remainder = count % static_cast<int>(products.size());
    // Serials run on across products without gaps.
    unsigned long serial = batch.serialBase;
    for (size_t index = 0; index < products.size(); ++index) {
        const int share = perProduct + (static_cast<int>(index) < remainder ? 1 : 0);
        const ProductInfo& product = products[index];
        // The fields are reused for every certificate of this product; only the serial and file
        // names change in the loop.
        Request request{{}, "ca", {}, {}, {}};
        // CN before O, unlike the other certificates: the load tests' corpus
        // has always been made so.
        request.fields.subject = {{"CN", "ent-" + product.id}, {"O", batch.owner}};
        request.fields.extensions = leafExtensions("clientAuth");
        request.fields.unknownKeyAlgorithm = keyType == "unknown";
        if (!setValidity(request.fields, batch.validity, error)
            || !addProductExtensions(request.fields.extensions, productValues(product), "utf8", error))
            return report(error);
        for (int i = 0; i < share; ++i, ++serial) {
            char hex[32];
            // The serial goes into the certificate as hex and into the file name as decimal:
            // serial 4096 gives "1000" and 4096.pem.
            std::snprintf(hex, sizeof hex, "%lX", serial);
            request.certFile = dir + "/" + std::to_string(serial) + ".pem";
            // Without keys the key file is empty, so issueWith writes only the certificate.
            request.keyFile = batch.keys ? dir + "/" + std::to_string(serial) + "-key.pem" : std::string();
            if (!setSerial(request.fields, hex, error) || !issueWith(*issuer, request, key->key.get(), key->pem, error))
                return report(error);
        }
    }
    return true;
}

bool makeProductCert(const std::string& id, const std::string& name, const std::string& version,
                     const std::string& arch, const std::string& certFile,
                     const ProductOptions& options)
{
    Request request{{}, options.issuer.empty() ? "ca" : options.issuer, certFile, options.keyFile, {}};
    // Only a CN, no O, unlike the other certificates.
    request.fields.subject = {{"CN", "Product " + id}};
    request.fields.extensions = leafExtensions();
    ProductValues values = productValues({id, name, version, arch});
    values.emplace_back(5, options.grade);
    values.emplace_back(6, options.execution);
    values.emplace_back(7, options.edition);
    std::string error;
    if (!setValidity(request.fields, options.validity, error) || !setSerial(request.fields, options.serialHex, error)
        || !addProductExtensions(request.fields.extensions, values, options.stringType, error)
        || !addRawExtensions(request.fields.extensions, options.rawExtensions, error)
        || !uniqueExtensions(request.fields.extensions, error))
        return report(error);
    return issueWithPooledKey(request, options.keyType);
}

bool makeIntermediateCert(const std::string& name, const std::string& certFile,
                          const std::string& keyFile, const Validity& validity,
                          const std::string& issuer)
{
    Request request{{}, issuer.empty() ? "ca" : issuer, certFile, keyFile, {}};
    request.fields.subject = subject(name, OWNER_OF_THE_PKI);
    request.fields.extensions = caExtensions("");
    request.fields.extensions.emplace_back("authorityKeyIdentifier", "keyid");
    std::string error;
    if (!setValidity(request.fields, validity, error) || !setSerial(request.fields, {}, error))
        return report(error);
    return issueWithPooledKey(request, {});
}

bool makeServerCert(const std::string& certFile, const std::string& keyFile,
                    const std::vector<std::string>& subjectAltNames, const Validity& validity,
                    const std::string& issuer, bool chain, const std::string& commonName)
{
    // Server certificates default to the intermediate, not the root.
    const std::string signer = issuer.empty() ? "intermediate" : issuer;
    Request request{{}, signer, certFile, keyFile, {}};
    request.fields.subject = subject(commonName, OWNER_OF_THE_PKI);
    request.fields.extensions = leafExtensions("serverAuth");
    std::string names;
    for (const auto& san : subjectAltNames.empty() ? std::vector<std::string>{"IP:127.0.0.1", "DNS:localhost"}
                                                   : subjectAltNames)
        names += (names.empty() ? "" : ",") + san;
    request.fields.extensions.emplace_back("subjectAltName", names);
    // A root-signed certificate never gets a chain, even with chain set.
    if (chain && signer != "ca") {
        const std::string dir = pkiDir();
        if (dir.empty())
            return false;
        request.chainFile = issuerFile(dir, signer, ".crt");
    }
    std::string error;
    if (!setValidity(request.fields, validity, error) || !setSerial(request.fields, {}, error))
        return report(error);
    return issueWithPooledKey(request, {});
}

namespace {

// An encrypted key stays unread rather than asking the terminal.
int noPassphrase(char*, int, int, void*)
{
    // Returning -1 from OpenSSL's pass phrase callback makes the read fail instead of prompting.
    return -1;
}

} // namespace

std::string publicKeyOf(const std::string& pemFile)
{
    // What is not found here is no error of the test's.
    ERR_set_mark();
    // The first attempt reads the file as a certificate and takes its public key.
    KeyPtr key;
    if (BioPtr in{BIO_new_file(pemFile.c_str(), "r")}) {
        if (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)})
            key.reset(X509_get_pubkey(cert.get()));
    }
    // Otherwise the file is read again from the start as a private key; an encrypted one yields
    // nothing.
    if (!key) {
        if (BioPtr in{BIO_new_file(pemFile.c_str(), "r")})
            key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr));
    }
    std::string der;
    unsigned char* out = nullptr;
    // i2d_PUBKEY allocates out because it starts null; a length of zero or below leaves der empty.
    const int length = key ? i2d_PUBKEY(key.get(), &out) : 0;
    if (length > 0)
        der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    // Drops the errors the failed reads queued, so the test's error queue is as before.
    ERR_pop_to_mark();
    return der;
}

::testing::AssertionResult keysDiffer(const std::string& pemFile, const std::string& otherPemFile)
{
    const std::string key = publicKeyOf(pemFile);
    const std::string other = publicKeyOf(otherPemFile);
    // Names the first file that held no key.
    if (key.empty() || other.empty())
        return ::testing::AssertionFailure() << (key.empty() ? pemFile : otherPemFile) << " holds no key";
    if (key == other)
        return ::testing::AssertionFailure() << pemFile << " and " << otherPemFile << " hold keys of one pair";
    return ::testing::AssertionSuccess();
}

bool encryptKeyFile(const std::string& keyFile, const std::string& passphrase)
{
    KeyPtr key;
    if (BioPtr in{BIO_new_file(keyFile.c_str(), "r")})
        key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    BioPtr out(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey with a cipher writes an encrypted key using the given pass phrase
    // bytes.
    if (!key || !out
        || !PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(),
                                     reinterpret_cast<const unsigned char*>(passphrase.data()),
                                     static_cast<int>(passphrase.size()), nullptr, nullptr))
        return report("cannot encrypt " + keyFile + ": " + openSslErrors());
    char* data = nullptr;
    // data points into the memory BIO, so it is copied into a string before out is freed.
    const long length = BIO_get_mem_data(out.get(), &data);
    std::string error;
    // Replaces the file atomically, keeping mode 0600.
    if (!writeFileAtomically(keyFile, std::string(data, static_cast<size_t>(length)), 0600, error))
        return report(error);
    return true;
}

} // namespace ms::test
