#pragma once

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

// What the code under test writes to standard error or to the library's log
// file, read back by the test. Defined inline, so that only tests that use
// LogCapture need the foundation module.
namespace ms::test {

// Reads everything written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture()
    {
        if (!m_done)
            ::testing::internal::GetCapturedStderr();
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture and returns what was written.
    std::string text()
    {
        m_done = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool m_done = false;
};

// Points the logger's file at a fresh file and reads it back; the previous
// file is restored when it goes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string path() const { return m_path; }
    std::string text() const { return readText(m_path); }

private:
    std::string m_path;
    std::string m_previous;
};

} // namespace ms::test

#include "foundation/logger.h"

inline ms::test::LogCapture::LogCapture()
    : m_path(makeTempDir("log") + "/library.log")
    , m_previous(Logger::m_logFilePath)
{
    Logger::m_logFilePath = m_path;
}

inline ms::test::LogCapture::~LogCapture()
{
    Logger::m_logFilePath = m_previous;
}
