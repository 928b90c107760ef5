#pragma once

#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// The directories that client and product status are computed from, made
// fresh inside the sandbox for each case.
inline const std::string CONSUMER_DIR = "/etc/pki/consumer";
inline const std::string ENTITLEMENT_DIR = "/etc/pki/entitlement";
inline const std::string PRODUCT_DIR = "/usr/share/morvek-subscription/product";
inline const std::string SYSTEM_PRODUCT_DIR = "/usr/share/morvek-subscription/product-os";

class StatusDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ms::test::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        if (ms::test::pkiDir().empty())
            GTEST_FAIL() << "the test PKI could not be made";
        for (const std::string& dir : {CONSUMER_DIR, ENTITLEMENT_DIR, PRODUCT_DIR})
            std::filesystem::create_directories(dir);
    }
};
