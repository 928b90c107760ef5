// Export of the installed products and the host's description through the
// exported function, read back with tar as another tool would.
#include "archive_fixture.h"

#include "morvek-subscription/morvek_subscription.h"

#include <sys/utsname.h>

#include <filesystem>
#include <algorithm>
#include <ostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ExportTest : public ArchiveFixture {
protected:
    void installProducts(const std::vector<std::string>& ids)
    {
        for (const auto& id : ids)
            ASSERT_TRUE(ms::test::makeProductCert(id, "MLserver std " + id, "12", "x86_64",
                                                  PRODUCT_DIR + "/" + id + ".pem"));
    }

    static std::vector<std::string> listing(const std::string& archive)
    {
        std::string output;
        EXPECT_EQ(ms::test::runCommand("tar -tzPf " + archive, &output), 0) << output;
        std::vector<std::string> names;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            names.push_back(line);
        return names;
    }

    static std::string member(const std::string& archive, const std::string& name)
    {
        std::string output;
        EXPECT_EQ(ms::test::runCommand("tar -xzPOf " + archive + " " + name, &output), 0) << output;
        return output;
    }

    static std::string machine()
    {
        struct utsname name {};
        uname(&name);
        return name.machine;
    }

    static std::vector<std::string> productIds(const web::json::value& data)
    {
        std::vector<std::string> ids;
        for (const auto& product : data.at("installedProducts").as_array())
            ids.push_back(product.at("productId").as_string());
        return ids;
    }
};

} // namespace

TEST_F(ExportTest, AllInstalledProductsThenTheHostsDescription)
{
    installProducts({"200", "100"});
    const std::string archive = m_work + "/export.tar.gz";

    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));

    // Products in id order under their absolute names, the description last.
    EXPECT_EQ(listing(archive), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", PRODUCT_DIR + "/200.pem",
                                                          "data.json"}));
    for (const std::string id : {"100", "200"})
        EXPECT_EQ(member(archive, PRODUCT_DIR + "/" + id + ".pem"), ms::test::readText(PRODUCT_DIR + "/" + id + ".pem"));

    const auto data = web::json::value::parse(member(archive, "data.json"));
    EXPECT_EQ(data.at("type").as_string(), "system");
    EXPECT_EQ(data.at("name").as_string(), "ms-sandbox.test");
    EXPECT_EQ(data.at("arch").as_string(), machine());
    std::vector<std::string> ids = productIds(data);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"100", "200"}));

    EXPECT_EQ(modeOf(archive), 0644u);
    EXPECT_NE(logged().find("System information has been exported"), std::string::npos);
    EXPECT_NE(eventLine("export", "System information has been exported"), "");
}

TEST_F(ExportTest, OnlyTheAskedProductsThatAreInstalled)
{
    installProducts({"100", "200"});
    // The path ends at its first NUL, as the file system would read it.
    const std::string archive = m_work + "/some.tar.gz";
    ASSERT_TRUE(MorvekSubscription::exportData(archive + std::string("\0.ignored", 9), {"999", "100"}));

    EXPECT_EQ(listing(archive), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
    EXPECT_EQ(productIds(web::json::value::parse(member(archive, "data.json"))), std::vector<std::string>{"100"});
    EXPECT_NE(logged().find("WARNING Product id 999 could not be found"), std::string::npos) << logged();
}

TEST_F(ExportTest, HostWithoutProductsDescribesItselfCompactly)
{
    const std::string archive = m_work + "/empty.tar.gz";
    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));
    EXPECT_EQ(listing(archive), std::vector<std::string>{"data.json"});
    EXPECT_EQ(member(archive, "data.json"),
              R"({"arch":")" + machine() + R"(","installedProducts":[],"name":"ms-sandbox.test","type":"system"})");
}

TEST_F(ExportTest, LinkAtThePathIsReplacedNotFollowed)
{
    installProducts({"100"});
    ms::test::writeText("/etc/precious.conf", "keep me\n");
    const std::string archive = m_work + "/linked.tar.gz";
    fs::create_symlink("/etc/precious.conf", archive);

    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));

    EXPECT_EQ(ms::test::readText("/etc/precious.conf"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(archive));
    EXPECT_EQ(listing(archive).back(), "data.json");
}

struct FailureCase {
    const char* name;
    const char* mountOptions; // tmpfs over the target directory; nullptr: no such directory
    bool fill;                // fill the directory up before the export
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExportFails : public ExportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExportFails, ReportsFalseAndLeavesNoTruncatedArchive)
{
    const FailureCase& c = GetParam();
    installProducts({"100", "200"});
    const std::string dir = m_work + "/target";
    const std::string archive = dir + "/export.tar.gz";
    if (c.mountOptions) {
        fs::create_directories(dir);
        ASSERT_EQ(ms::test::runCommand(std::string("mount -t tmpfs -o ") + "size=16k ms-target " + dir), 0);
        // An archive from an earlier export, which a failed one must keep.
        ms::test::writeText(archive, "earlier archive\n");
        if (c.fill)
            ms::test::runCommand("dd if=/dev/zero of=" + dir + "/filler bs=1k count=64");
        ASSERT_EQ(ms::test::runCommand(std::string("mount -o remount,") + c.mountOptions + " " + dir), 0);
    }
    const auto before = c.mountOptions ? snapshot(dir) : std::map<std::string, Entry>{};

    EXPECT_FALSE(MorvekSubscription::exportData(archive, {}));

    if (c.mountOptions) {
        EXPECT_EQ(snapshot(dir), before);
        ms::test::runCommand("umount " + dir);
    } else {
        EXPECT_FALSE(fs::exists(dir));
    }
    EXPECT_NE(logged().find("WARNING Cannot open archive " + archive + ": "), std::string::npos) << logged();
    const std::string event = eventLine("export", "Cannot open archive " + archive);
    EXPECT_EQ(event.rfind("<12>", 0), 0u) << event; // user facility, warning
    EXPECT_EQ(logged().find("System information has been exported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Services, ExportFails,
                         ::testing::Values(FailureCase{"NoSuchDirectory", nullptr, false},
                                           FailureCase{"ReadOnlyDirectory", "ro", false},
                                           FailureCase{"FullDirectory", "rw", true}),
                         [](const auto& info) { return std::string(info.param.name); });
