#pragma once

#include "foundation/i18n.h"

#include <filesystem>
#include <optional>

namespace utils {

// A private (0700) temporary directory for one operation's unpacked files,
// removed with everything in it when the object goes out of scope, on every
// path out of the operation.
class ScopedTempDir {
public:
    // On failure the object is empty and failure (when given) says why.
    explicit ScopedTempDir(I18n* failure = nullptr);
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    explicit operator bool() const { return m_path.has_value(); }
    const std::filesystem::path& path() const { return *m_path; }

private:
    std::optional<std::filesystem::path> m_path;
};

} // namespace utils
