#pragma once

#include "support/openssl_ptr.h"

#include <optional>
#include <string>
#include <vector>

// Generating a key is most of what a certificate costs (an RSA key far more
// than signing), so the PKI directory holds a small pool of keys made once
// with it, and a certificate that needs no key of its own takes the next
// pooled key of its type. The keys are handed out round-robin per process:
// certificates a test makes one after the other get different keys (as
// long as it makes fewer than a pool's worth of one type), and the test
// server (testpki.py) takes its keys from a part of the pool of its own
// ("server-rsa"), so a key it issues never equals one a test made. None of
// the pooled keys is the key of a certificate pkiDir() holds.
namespace ms::test {

struct PooledKey {
    KeyPtr key;
    std::string pem; // the pooled file's text
};

class KeyPool {
public:
    // Paths, relative to the PKI directory, of every pooled key.
    static std::vector<std::string> files();
    // Generates the pool below dir and writes each key atomically (mode 0600).
    static bool make(const std::string& dir, std::string& error);
    // This process's next key for a key type: "rsa", "ec", "ed25519", or
    // "unknown" (an RSA key).
    static std::optional<PooledKey> take(const std::string& dir, const std::string& keyType, std::string& error);
};

// Fresh keys: "rsa" (2048 bits), "ec" (P-256) or "ed25519", generated side by
// side on the machine's cores; an empty pointer for a key that failed.
std::vector<KeyPtr> generateKeys(const std::vector<std::string>& algorithms);

// The key as unencrypted PKCS#8 PEM, as "openssl genpkey" writes it.
std::string privateKeyPem(EVP_PKEY* key);

} // namespace ms::test
