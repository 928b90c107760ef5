#pragma once

#include "support/openssl_ptr.h"

#include <optional>
#include <string>
#include <vector>

// Generating a key is most of what a certificate costs (an RSA key far more
// than signing), so the PKI directory holds a small pool of keys made once
// with it, and a certificate that needs no key of its own takes the next
// pooled key of its type. A process hands out each pooled key once, then
// generates fresh ones: every certificate a process makes gets a key of its
// own. Another process starts again at the first key (a forked one goes on
// from where its parent was), so certificates made in two processes may
// share a key: a test whose point is a key of another pair checks it
// (keysDiffer() of support/test_pki.h). The test server (testpki.py) takes
// its keys from a part of the pool of its own ("server-rsa"), so a key it
// issues never equals one a test made. None of the pooled keys is the key of
// a certificate pkiDir() holds.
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
    // "unknown" (an RSA key). Once the pool's keys of the type were handed
    // out, a fresh key (pem then holds its text).
    static std::optional<PooledKey> take(const std::string& dir, const std::string& keyType, std::string& error);
    // How many keys of a key type the pool holds.
    static int pooled(const std::string& keyType);
};

// Fresh keys: "rsa" (2048 bits), "ec" (P-256) or "ed25519", generated side by
// side on the machine's cores; an empty pointer for a key that failed.
std::vector<KeyPtr> generateKeys(const std::vector<std::string>& algorithms);

// The key as unencrypted PKCS#8 PEM, as "openssl genpkey" writes it.
std::string privateKeyPem(EVP_PKEY* key);

} // namespace ms::test
