#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace utils {

// What a file holds, told by its size and SHA-256: how recovery recognises
// the file a change staged once it stands at its target. A device and inode
// alone do not do: after a reboot some file systems (btrfs, overlayfs) give
// the same file other numbers.
struct Fingerprint {
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hex digits

    bool operator==(const Fingerprint& other) const { return size == other.size && sha256 == other.sha256; }
    bool operator!=(const Fingerprint& other) const { return !(*this == other); }
};

// Takes a file's bytes piece by piece as they are written or copied, so that
// the fingerprint costs no second read.
class ContentDigest {
public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    // False once the digest could not be made (OpenSSL failed).
    bool update(const char* data, std::size_t size);
    std::optional<Fingerprint> finish();

    // The fingerprint of the file open at fd, read from its start; nothing
    // when it cannot be read or holds more than limit bytes.
    static std::optional<Fingerprint> ofFile(int fd, std::uint64_t limit);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    std::uint64_t m_size = 0;
    bool m_ok = true;
};

} // namespace utils
