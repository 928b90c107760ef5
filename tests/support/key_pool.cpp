/*
 * Generates a fixed pool of private keys into a directory and hands them out one at a time. POOL
 * lists, in order, each part's file prefix, algorithm and count. files() and make() both walk it
 * in that order, so the i-th generated key goes to the i-th file name. take() maps a key type to a
 * prefix and asks nextIndex for this process's next unused index of that prefix. It then reads
 * that file, or generates a fresh key once the part is used up.
 */
#include "support/key_pool.h"

#include "support/atomic_file.h"
#include "support/certificate_issuer.h"

#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace ms::test {
namespace {

struct PoolPart {
    const char* prefix;
    const char* algorithm;
    int count;
};

// Twelve RSA keys cover the most certificates a case makes (eleven); EC and
// Ed25519 keys are made by a few cases each. A case that needs more has
// them generated. The server's part is read by testpki.py.
const PoolPart POOL[] = {
    {"rsa", "rsa", 12},
    {"ec", "ec", 4},
    {"ed25519", "ed25519", 4},
    {"server-rsa", "rsa", 8},
};

std::string poolFile(const char* prefix, int index)
{
    // Prefix rsa and index 3 give pool/rsa-3.key.
    return std::string("pool/") + prefix + "-" + std::to_string(index) + ".key";
}

// The pool part a certificate's key type takes its keys from, which is
// also the algorithm of its keys.
const char* prefixFor(const std::string& keyType)
{
    // Returns a pointer to the literal in the list, which has static storage. The server-rsa part
    // is never chosen here, so take() never hands out its keys.
    for (const char* type : {"rsa", "ec", "ed25519"})
        if (keyType == type)
            return type;
    return keyType == "unknown" ? "rsa" : nullptr;
}

int countOf(const char* prefix)
{
    for (const auto& part : POOL)
        if (std::string(part.prefix) == prefix)
            return part.count;
    return 0;
}

// Per process and prefix: the index of the next key to hand out, or -1
// once every pooled key of the part was handed out.
int nextIndex(const char* prefix)
{
    static std::mutex mutex;
    static std::map<std::string, int> next;
    std::lock_guard<std::mutex> lock(mutex);
    // A prefix not yet seen starts at 0. For rsa, calls then yield 0 through 11, and -1 on every
    // later call, without the counter growing further.
    int& index = next[prefix];
    if (index >= countOf(prefix))
        return -1;
    return index++;
}

KeyPtr generateKey(const std::string& algorithm)
{
    if (algorithm == "rsa")
        return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (algorithm == "ec")
        return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (algorithm == "ed25519")
        return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // An unrecognised algorithm gives an empty pointer, as does a failed generation.
    return nullptr;
}

} // namespace

std::vector<KeyPtr> generateKeys(const std::vector<std::string>& algorithms)
{
    std::vector<KeyPtr> keys(algorithms.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // Each thread claims indexes from the shared atomic counter until it passes the end, so
        // each key is generated exactly once whatever the thread count.
        for (size_t i = next++; i < algorithms.size(); i = next++)
            keys[i] = generateKey(algorithms[i]);
    };
    // hardware_concurrency() may report 0, which is raised to 1. The calling thread works too, so
    // 28 keys on 8 cores use 7 extra threads.
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, algorithms.size());
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; ++i)
        pool.emplace_back(worker);
    worker();
    for (auto& thread : pool)
        thread.join();
    return keys;
}

std::string privateKeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !key || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> KeyPool::files()
{
    std::vector<std::string> names;
    for (const auto& part : POOL)
        for (int i = 0; i < part.count; ++i)
            names.push_back(poolFile(part.prefix, i));
    return names;
}

bool KeyPool::make(const std::string& dir, std::string& error)
{
    std::vector<std::string> algorithms;
    for (const auto& part : POOL)
        algorithms.insert(algorithms.end(), static_cast<size_t>(part.count), part.algorithm);
    const std::vector<KeyPtr> keys = generateKeys(algorithms);
    const std::vector<std::string> names = files();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string pem = privateKeyPem(keys[i].get());
        // An empty PEM covers both a failed generation (null key) and a failed write; keys already
        // written stay in place.
        if (pem.empty()) {
            error = "cannot generate the " + algorithms[i] + " key " + names[i] + ": " + openSslErrors();
            return false;
        }
        if (!writeFileAtomically(dir + "/" + names[i], pem, 0600, error))
            return false;
    }
    return true;
}

int KeyPool::pooled(const std::string& keyType)
{
    const char* prefix = prefixFor(keyType);
    return prefix ? countOf(prefix) : 0;
}

std::optional<PooledKey> KeyPool::take(const std::string& dir, const std::string& keyType, std::string& error)
{
    const char* prefix = prefixFor(keyType);
    if (!prefix) {
        error = "key type must be one of ed25519, ec, rsa, unknown: " + keyType;
        return std::nullopt;
    }
    const int index = nextIndex(prefix);
    if (index < 0) {
        PooledKey fresh;
        // The prefixes rsa, ec and ed25519 are also the algorithm names that generateKey accepts.
        fresh.key = std::move(generateKeys({prefix}).front());
        fresh.pem = privateKeyPem(fresh.key.get());
        if (fresh.pem.empty()) {
            error = std::string("cannot generate a ") + prefix + " key: " + openSslErrors();
            return std::nullopt;
        }
        return fresh;
    }
    const std::string path = dir + "/" + poolFile(prefix, index);
    PooledKey pooled;
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives empty text, which then fails to parse and is reported
    // below.
    pooled.pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (BioPtr bio{BIO_new_mem_buf(pooled.pem.data(), static_cast<int>(pooled.pem.size()))})
        pooled.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!pooled.key) {
        error = "cannot read the pooled key " + path + ": " + openSslErrors();
        return std::nullopt;
    }
    return pooled;
}

} // namespace ms::test
