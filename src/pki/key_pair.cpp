/*
 * Checks that a PEM certificate and a PEM private key belong together. Each is parsed from an
 * in-memory BIO and OpenSSL is asked to compare them. Scoped deleters free every object on every
 * path, and a translatable reason names the first step that failed.
 */
#include "pki/key_pair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace pki {
namespace {

// Returning -1 from the pass phrase callback makes reading an encrypted key fail instead of
// prompting for a pass phrase.
int refusePassword(char*, int, int, void*)
{
    return -1;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& text)
{
    // Empty text, or text longer than the int length that BIO_new_mem_buf accepts, gives no BIO;
    // the caller then reports that text as unreadable.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

} // namespace

bool isMatchingKeyPair(const std::string& certPem, const std::string& keyPem, I18n& reason)
{
    std::unique_ptr<X509, X509Free> cert;
    if (auto bio = memoryBio(certPem))
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, refusePassword, nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (auto bio = memoryBio(keyPem))
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr));

    bool matches = false;
    // The checks run in order, so an unreadable certificate is reported even when the key is
    // unreadable too.
    if (!cert)
        reason = I18n("The certificate cannot be read");
    else if (!key)
        reason = I18n("The private key cannot be read");
    else if (X509_check_private_key(cert.get(), key.get()) != 1)
        reason = I18n("The certificate does not belong to the private key");
    else
        matches = true;
    // Failed reads leave their reasons queued; they must not show up as the
    // cause of a later, unrelated OpenSSL failure.
    ERR_clear_error();
    return matches;
}

} // namespace pki
