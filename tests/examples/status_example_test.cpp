// Runs examples/status on a prepared host and reads back everything it
// printed, so the example cannot drift from what the library reports.
#include "api/status_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

struct ExampleRun {
    int exitStatus;
    std::string output; // standard output and standard error together
};

ExampleRun runStatusExample()
{
    ExampleRun run;
    run.exitStatus = ms::test::runCommand(MS_EXAMPLE_STATUS, &run.output);
    return run;
}

using StatusExample = StatusDirs;

TEST_F(StatusExample, FreshHost)
{
    const ExampleRun run = runStatusExample();
    EXPECT_EQ(run.output, "Host: not registered (The consumer certificate is not loaded)\n"
                          "Installed products: 0\n");
    EXPECT_EQ(run.exitStatus, 1);
}

// A registered host with one product covered by an entitlement and one,
// shipped with the system, that no entitlement covers.
TEST_F(StatusExample, RegisteredHostWithProducts)
{
    ASSERT_TRUE(ms::test::makeConsumerCert("5f0c9e1a-77d4-4b8e-a2c1-0d9e8f7a6b5c", "acme",
                                           CONSUMER_DIR + "/cert.pem", CONSUMER_DIR + "/key.pem"));
    ASSERT_TRUE(ms::test::makeProductCert("501", "Morvek Server", "12", "x86_64",
                                          PRODUCT_DIR + "/501.pem"));
    std::filesystem::create_directories(SYSTEM_PRODUCT_DIR);
    ASSERT_TRUE(ms::test::makeProductCert("777", "Morvek Desktop", "12", "x86_64",
                                          SYSTEM_PRODUCT_DIR + "/777.pem"));
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{"501", "Morvek Server Premium", "12", "x86_64"};
    options.validity = {"20250101000000Z", "20300101000000Z"};
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-1", "acme", "1A2B", ENTITLEMENT_DIR + "/1A2B.pem",
                                              ENTITLEMENT_DIR + "/1A2B-key.pem", options));

    const ExampleRun run = runStatusExample();
    EXPECT_EQ(run.output,
              "Host: registered as consumer 5f0c9e1a-77d4-4b8e-a2c1-0d9e8f7a6b5c\n"
              "Installed products: 2\n"
              "  501 Morvek Server Premium: The product is installed\n"
              "    entitlement 0000000000000000000000000000000000001A2B, valid 2025-01-01 to "
              "2030-01-01\n"
              "  777 Morvek Desktop: Invalid or empty entitlement certificate\n");
    EXPECT_EQ(run.exitStatus, 0);
}

} // namespace
