#include "foundation/config.h"

#include <gtest/gtest.h>

TEST(Smoke, Defaults)
{
    Config config("/nonexistent/common.yaml");
    EXPECT_EQ(config.port(), 443);
}
