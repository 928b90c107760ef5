/*
 * Gives each test its own temporary directory and log file. SetUp points the logger there and
 * clears OpenSSL's error queue; logLines and logged read the file back; TearDown detaches the
 * logger and deletes the directory.
 */
#include "pki_fixture.h"

#include "foundation/logger.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <openssl/err.h>

#include <filesystem>
#include <fstream>

void PkiTest::SetUp()
{
    ASSERT_FALSE(ms::test::pkiDir().empty());
    m_dir = ms::test::makeTempDir("ms-pki-test");
    m_log = m_dir + "/test.log";
    Logger::m_logFilePath = m_log;
    // Discards errors left by earlier tests, so expectNoOpenSslErrors judges only this one.
    ERR_clear_error();
}

void PkiTest::TearDown()
{
    Logger::m_logFilePath.clear();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> PkiTest::logLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool PkiTest::logged(const std::string& needle) const
{
    for (const auto& line : logLines())
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

void PkiTest::expectNoOpenSslErrors()
{
    const unsigned long error = ERR_peek_error();
    EXPECT_EQ(error, 0UL) << "OpenSSL error left in the queue: " << ERR_error_string(error, nullptr);
    // Cleared after reporting, so one leftover error fails one check only.
    ERR_clear_error();
}
