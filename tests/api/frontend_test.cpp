// Runs the front end, which links the shared library, over fixture
// directories and reads back what it printed.
#include "status_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the front end with the given arguments, discards stderr, checks that it exited with 0, and
// returns its stdout split into lines.
std::vector<std::string> runFrontend(const std::string& arguments)
{
    std::string output;
    const int status = ms::test::runCommand(std::string(MS_STATUS_FRONTEND) + " " + arguments +
                                                " 2>/dev/null",
                                            &output);
    EXPECT_EQ(status, 0) << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using ApiFrontend = StatusDirs;

TEST_F(ApiFrontend, ReportsUnregisteredHostAndMissingProduct)
{
    // The assertions show the line layout "client|code|uuid|message" and
    // "product|id|code|name|serial|start|end|message". An unregistered host gives client code 1
    // with "-" for the uuid; an absent product gives code 4 with empty fields and zero times.
    const std::vector<std::string> lines = runFrontend("absent-product");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "client|1|-|The consumer certificate is not loaded");
    EXPECT_EQ(lines[1], "product|absent-product|4|||0|0|The product is not installed");
}

TEST_F(ApiFrontend, ReportsRegisteredHostAndCoveredProduct)
{
    ASSERT_TRUE(ms::test::makeConsumerCert("5f0c9e1a-uuid", "acme", CONSUMER_DIR + "/cert.pem",
                                           CONSUMER_DIR + "/key.pem"));
    ASSERT_TRUE(ms::test::makeProductCert("501", "Morvek Server", "12", "x86_64",
                                          PRODUCT_DIR + "/501.pem"));
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", "Morvek Server Premium", "12", "x86_64"};
    options.validity = {"20250101000000Z", "20300101000000Z"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-1", "acme", "1A2B", ENTITLEMENT_DIR + "/1A2B.pem",
                                              ENTITLEMENT_DIR + "/1A2B-key.pem", options));

    // One product line follows the client line for each argument, in argument order.
    const std::vector<std::string> lines = runFrontend("501 502");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "client|0|5f0c9e1a-uuid|");
    // The name comes from the entitlement, not the product certificate. Serial 1A2B is printed
    // zero-padded on the left, and the validity bounds are printed as seconds since the epoch.
    EXPECT_EQ(lines[1], "product|501|0|Morvek Server Premium|"
                        "0000000000000000000000000000000000001A2B|1735689600|1893456000|"
                        "The product is installed");
    EXPECT_EQ(lines[2], "product|502|4|||0|0|The product is not installed");
}

} // namespace
