#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Certificates for the pki tests, made on first use in a per-process
// directory, and a private log file to read the library's messages from.
class PkiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A directory of its own for each test.
    const std::string& dir() const { return m_dir; }

    // Lines written to the log so far.
    std::vector<std::string> logLines() const;
    bool logged(const std::string& needle) const;

    // Fails the test when OpenSSL's error queue is not empty.
    static void expectNoOpenSslErrors();

private:
    std::string m_dir;
    std::string m_log;
};
