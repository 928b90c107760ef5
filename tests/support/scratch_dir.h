#pragma once

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace ms::test {

// A fresh directory of the case's own under the sandbox's temporary
// directory, removed with all it holds when the case ends. Its path is
// canonical, so that it compares equal to paths the library reports.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = std::filesystem::canonical(makeTempDir("ms-scratch")); }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string at(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

} // namespace ms::test
