/*
 * Fingerprints bytes as SHA-256 through OpenSSL's EVP interface, counting their size alongside so
 * the result pairs size with lower-case hex digest. update feeds pieces in order and finish closes
 * the digest once. ofFile rewinds a descriptor and streams it through readPieces, giving up past a
 * size limit.
 */
#include "foundation/durable/content_digest.h"

#include "foundation/regular_file.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>

namespace utils {

struct ContentDigest::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

ContentDigest::ContentDigest() : m_context(std::make_unique<Context>())
{
    // A failed allocation or init leaves m_ok false, so later update and finish report failure
    // without touching the context.
    m_ok = m_context->ctx != nullptr && EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) == 1;
}

ContentDigest::~ContentDigest() = default;

bool ContentDigest::update(const char* data, std::size_t size)
{
    m_ok = m_ok && EVP_DigestUpdate(m_context->ctx, data, size) == 1;
    m_size += size;
    return m_ok;
}

std::optional<Fingerprint> ContentDigest::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_context->ctx, digest, &length) != 1)
        return std::nullopt;
    // The finished context is never reused: any later update or finish fails.
    m_ok = false;
    static const char HEX[] = "0123456789abcdef";
    Fingerprint result;
    result.size = m_size;
    // Each byte gives two digits, high nibble first: 0x3a becomes "3a".
    for (unsigned int i = 0; i < length; ++i) {
        result.sha256.push_back(HEX[digest[i] >> 4]);
        result.sha256.push_back(HEX[digest[i] & 0xf]);
    }
    return result;
}

std::optional<Fingerprint> ContentDigest::ofFile(int fd, std::uint64_t limit)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return std::nullopt;
    ContentDigest digest;
    bool fits = true;
    const bool complete = readPieces(fd, [&](const char* data, std::size_t size) {
        // Checked before each piece: a file of exactly limit bytes passes, and one byte more ends
        // the read.
        fits = digest.m_size + size <= limit;
        return fits && digest.update(data, size);
    });
    if (!complete || !fits)
        return std::nullopt;
    return digest.finish();
}

} // namespace utils
