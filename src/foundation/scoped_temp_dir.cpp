/*
 * The directory is created at construction, and when that succeeded its whole tree is removed at
 * destruction, ignoring errors.
 */
#include "foundation/scoped_temp_dir.h"

#include "foundation/utils.h"

namespace utils {

ScopedTempDir::ScopedTempDir(I18n* failure) : m_path(createTempDir(failure)) {}

ScopedTempDir::~ScopedTempDir()
{
    if (!m_path)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(*m_path, ignored);
}

} // namespace utils
