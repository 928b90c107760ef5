/*
 * Tests utils::parseUrl against the Config singleton. The case outcomes show that it matches a URL
 * to one form: https or http scheme and host, an optional ":port" and an optional path. It then
 * hands the base URL, port and prefix to Config's setters, and a part its setter refuses leaves
 * that value unchanged. It returns true whenever the form matches, even if some setter refused,
 * and it changes nothing for an empty string. Before each case the three values are reset to known
 * ones, and afterwards they are read back and compared.
 */
#include "foundation/utils.h"

#include "foundation/config.h"
#include "foundation/singleton.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const char* const INITIAL_URL = "https://initial.example";
const int INITIAL_PORT = 8000;
const char* const INITIAL_PREFIX = "/initial";

// Groups the three values so that one EXPECT_EQ compares them. The operator<< below lets gtest
// print them when a case fails.
struct ServerSettings {
    std::string baseUrl;
    int port;
    std::string prefix;

    bool operator==(const ServerSettings& o) const
    {
        return baseUrl == o.baseUrl && port == o.port && prefix == o.prefix;
    }
};

std::ostream& operator<<(std::ostream& out, const ServerSettings& s)
{
    return out << "{" << s.baseUrl << ", " << s.port << ", " << s.prefix << "}";
}

class ParseUrl : public ::testing::Test {
protected:
    // Config is a singleton shared by every test in the process, so each test starts from the same
    // values.
    void SetUp() override { reset(); }

    static Config& config() { return *Singleton<Config>::instance(); }

    // A failed ASSERT here returns only from reset, but it still marks the running test as failed.
    static void reset()
    {
        ASSERT_TRUE(config().setBaseUrl(INITIAL_URL));
        ASSERT_TRUE(config().setPort(INITIAL_PORT));
        ASSERT_TRUE(config().setPrefix(INITIAL_PREFIX));
    }

    static ServerSettings current() { return {config().baseUrl(), config().port(), config().prefix()}; }
};

TEST_F(ParseUrl, AppliesEachPartThroughItsValidator)
{
    const struct {
        std::string url;
        bool result;
        ServerSettings after;
    } cases[] = {
        {"", true, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://sub.example.com", true, {"https://sub.example.com", INITIAL_PORT, INITIAL_PREFIX}},
        {"https://sub.example.com:8443/api/", true, {"https://sub.example.com", 8443, "/api"}},
        {"https://sub.example.com:8443", true, {"https://sub.example.com", 8443, INITIAL_PREFIX}},
        {"https://host.example/a/b", true, {"https://host.example", INITIAL_PORT, "/a/b"}},
        {"https://host.example/a/b//", true, {"https://host.example", INITIAL_PORT, "/a/b/"}},
        {"https://10.0.0.1:443/x", true, {"https://10.0.0.1", 443, "/x"}},
        // ":" straight before the path: no port, only the prefix.
        {"https://host.example://", true, {"https://host.example", INITIAL_PORT, "/"}},
        {"https://host.example:/v1", true, {"https://host.example", INITIAL_PORT, "/v1"}},
        // A path is "/" and at least one more character.
        {"https://host.example:/", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://host.example/", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        // The port setter refuses what is out of range; the rest applies.
        {"https://host.example:70000/p", true, {"https://host.example", INITIAL_PORT, "/p"}},
        {"https://host.example:0", true, {"https://host.example", INITIAL_PORT, INITIAL_PREFIX}},
        {"https://host.example:99999999999999999999/p", true, {"https://host.example", INITIAL_PORT, "/p"}},
        // Plain http fits the pattern but not the base URL validator.
        {"http://host.example:8080/q", true, {INITIAL_URL, 8080, "/q"}},
        // Not of the accepted form: nothing changes.
        {"https://host.example/a_b", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"ftp://host.example", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://host.example/?q=1", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://user@host.example", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"host.example", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {" https://host.example", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://host.example\n", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
        {"https://", false, {INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX}},
    };
    for (const auto& c : cases) {
        // Reset for every case, since an earlier case may have changed any of the three values.
        reset();
        EXPECT_EQ(utils::parseUrl(c.url), c.result) << c.url;
        EXPECT_EQ(current(), c.after) << c.url;
    }
}

TEST_F(ParseUrl, LeavesConfigurationFileAlone)
{
    // parseUrl must change only the in-memory Config. The file's existence, and its text if it
    // exists, are compared before and after.
    const fs::path file = Config::CONFIG_PATH;
    const bool existed = fs::exists(file);
    const std::string before = existed ? ms::test::readText(file) : "";
    EXPECT_TRUE(utils::parseUrl("https://other.example:9443/api"));
    EXPECT_EQ(current(), (ServerSettings{"https://other.example", 9443, "/api"}));
    EXPECT_EQ(fs::exists(file), existed);
    if (existed) {
        EXPECT_EQ(ms::test::readText(file), before);
    }
}

// Megabyte parts go through the same rules as short ones: the form is
// judged first, then each part by its own validator. A port with more
// digits than an int holds is refused like any out-of-range port.
TEST_F(ParseUrl, MebibyteInputsFollowTheSameRules)
{
    const std::string big(1024 * 1024, 'a');
    const std::string digits(1024 * 1024, '9');
    const ServerSettings unchanged{INITIAL_URL, INITIAL_PORT, INITIAL_PREFIX};
    const struct {
        const char* label;
        std::string url;
        bool result;
        ServerSettings after;
    } cases[] = {
        {"long host name", "https://" + big, true, {"https://" + big, INITIAL_PORT, INITIAL_PREFIX}},
        {"long port", "https://h.example:" + digits, true, {"https://h.example", INITIAL_PORT, INITIAL_PREFIX}},
        {"long port and a path", "https://h.example:" + digits + "/p", true, {"https://h.example", INITIAL_PORT, "/p"}},
        {"long path", "https://h.example/" + big, true, {"https://h.example", INITIAL_PORT, "/" + big}},
        {"long path with a character out of its set", "https://h.example/" + big + "_", false, unchanged},
        {"no scheme", big, false, unchanged},
        // The form allows a host of dots; the base URL validator does not.
        {"host of dots", "https://" + std::string(1024 * 1024, '.') + ":", true, unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset();
        // Starting from the opposite of the expected result, an exception thrown by parseUrl
        // leaves the result check failing as well.
        bool result = !c.result;
        EXPECT_NO_THROW(result = utils::parseUrl(c.url));
        EXPECT_EQ(result, c.result);
        // operator== is used instead of EXPECT_EQ so that a failure prints only the first 40
        // characters of each megabyte value, not the whole string.
        EXPECT_TRUE(current() == c.after) << current().baseUrl.substr(0, 40) << " " << current().port << " "
                                          << current().prefix.substr(0, 40);
    }
}

} // namespace
