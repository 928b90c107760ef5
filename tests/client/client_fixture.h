#pragma once

#include "client/morvek_client.h"
#include "support/capture.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

// The path prefix of the server's address in the configuration.
inline const std::string SERVER_PREFIX = "/api/integrations/candlepin/gateway";

// A running test server that the process-wide configuration points at,
// with one user ("admin" of "org1") and one consumer of "org1" whose
// identity files are in the consumer directory.
class ClientTest : public ::testing::Test {
protected:
    static constexpr const char* USER = "admin";
    static constexpr const char* PASSWORD = "s3cret:pass";
    static constexpr const char* OWNER = "org1";
    static constexpr const char* UUID = "8d0bb2f6-3c2e-4a8e-9b7a-1f2d3c4b5a60";

    void SetUp() override;

    // Lets requests without an SSL-context callback (the mode without
    // authentication) verify the test server, as they would a server with
    // a publicly trusted certificate. Only inside the sandbox.
    static void trustTestCaSystemWide();

    // The last request the server recorded (fails the test when none).
    ms::test::RecordedRequest lastRequest();

    ms::test::TestServer server;
    MorvekClient client;
    std::string consumerDir;
};

// The capture helpers live in tests/support; the client tests name them
// without their namespace.
using ms::test::LogCapture;
using ms::test::StderrCapture;
