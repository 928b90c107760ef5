/*
 * Table tests for ConfigValidator, which is built from a section and a key and judges string
 * values for that setting. Each Case lists values the validator must accept and values it must
 * reject. A section and key pair outside the table yields a validator that is not valid and
 * rejects everything. Further tests run utils::Validators on megabyte paths and check that
 * utils::strTo reads a leading number.
 */
#include "foundation/config_validator.h"
#include "foundation/validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* section;
    const char* key;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
};

// Every process of this program registers all the cases below, though it
// runs only one: a megabyte of value is written as MEGABYTE in the table and
// made only in the case that uses it.
const std::string MEGABYTE = "{MiB}";

const std::string& huge()
{
    // Built once, on the first call, so the megabyte is allocated only when some case expands the
    // marker.
    static const std::string value(1 << 20, 'a');
    return value;
}

std::string expand(std::string value)
{
    for (std::size_t at = value.find(MEGABYTE); at != std::string::npos;
         at = value.find(MEGABYTE, at + huge().size()))
        value.replace(at, MEGABYTE.size(), huge());
    return value;
}

class ValidatorTable : public ::testing::TestWithParam<Case> {};

TEST_P(ValidatorTable, JudgesValues)
{
    const Case& c = GetParam();
    const ConfigValidator validator(c.section, c.key);
    // The pair must be known before its values mean anything, since an unknown pair rejects every
    // value.
    ASSERT_TRUE(validator.isValid());
    for (const auto& written : c.accepted) {
        const std::string value = expand(written);
        EXPECT_TRUE(validator(value)) << c.section << "." << c.key << " should accept \"" << value.substr(0, 40)
                                      << "\"";
    }
    for (const auto& written : c.rejected) {
        const std::string value = expand(written);
        EXPECT_FALSE(validator(value)) << c.section << "." << c.key << " should reject \""
                                       << value.substr(0, 40) << "\"";
    }
}

// Port rejects leading zeros ("00", "0443") and anything above 65535. The name generator turns
// each case into section_key, such as server_port, so no two cases here share a name.
INSTANTIATE_TEST_SUITE_P(
    Keys, ValidatorTable,
    ::testing::Values(
        Case{"server", "prefix",
             {"/api/integrations/candlepin/gateway", "/", "//", "/a b"},
             {"", "api"}},
        Case{"server", "insecure",
             {"true", "True", "false", "False", "1", "0"},
             {"TRUE", "yes", "on", "10", "", "null"}},
        Case{"logging", "syslog", {"true", "0"}, {"yes", ""}},
        Case{"server", "port",
             {"1", "443", "65535"},
             {"0", "00", "0443", "65536", "99999", "100000", "44a", "", MEGABYTE}},
        Case{"logging", "format", {"plain", "json"}, {"JSON", " plain", ""}},
        Case{"logging", "file",
             {"", "/var/log/x.log", "/var/log/my log", "/a"},
             {"/", "/var/log/", "/my dir/x.log", "x.log", "null"}},
        Case{"server", "baseurl",
             {"https://example.com", "https://example.com.", "https://example.com:443",
              "https://example.com/api/", "https://example.com/a//b c", "https://example.com/?x=1",
              "https://[::1]", "https://[::1]:8443", "https://127.0.0.1", "https://1.2.3",
              "https://01.2.3.4", "https://" + MEGABYTE + "/", "https://a/" + MEGABYTE + "/"},
             {"http://example.com", "https://ex_ample.com", "https://example.com:0",
              "https://example.com:65536", "https://example.com:", "https://256.1.1.1",
              "https://999.1.1.1", "https://[12345]", "https://[:]", "https://[::1.2]",
              "https://example.com?x=1", "https://", "https://" + MEGABYTE + "_"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.section) + "_" + info.param.key;
    });

TEST(ConfigValidatorTest, KeysOutsideTheTableRejectEverything)
{
    // Lookup is case-sensitive and per section: "server.Prefix" and "logging.port" are both
    // unknown.
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"server", "Prefix"}, {"client", "prefix"}, {"logging", "port"}, {"", ""}}) {
        const ConfigValidator validator(section, key);
        EXPECT_FALSE(validator.isValid()) << section << "." << key;
        EXPECT_FALSE(validator("/api")) << section << "." << key;
        EXPECT_FALSE(validator("")) << section << "." << key;
    }
}

TEST(ValidatorsTest, MegabyteValuesAreJudgedWithoutCrashing)
{
    // A megabyte of path must be judged without exhausting the stack.
    const std::string prefix = "/" + huge();
    EXPECT_TRUE(utils::Validators::prefix(prefix));
    EXPECT_TRUE(utils::Validators::file(prefix));
    // A trailing "/" makes a path name a directory, which file rejects even at this length.
    EXPECT_FALSE(utils::Validators::file(prefix + "/"));
}

TEST(StrToTest, ReadsLeadingNumber)
{
    EXPECT_EQ(utils::strTo<int>("8443"), 8443);
    // Leading spaces are skipped and reading stops at the first non-digit, so "  12x" gives 12. No
    // digits at all gives an empty optional.
    EXPECT_EQ(utils::strTo<int>("  12x"), 12);
    EXPECT_FALSE(utils::strTo<int>("x").has_value());
}

} // namespace
