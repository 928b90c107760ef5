// Product status keeps what it read of the entitlement certificates for the
// life of the process. Whatever happens to a file, the very next call must
// see it, and give exactly what reading every file afresh gives.
#include "api/status_dirs.h"
#include "foundation/singleton.h"
#include "morvek-subscription/morvek_subscription.h"
#include "services/status_service.h"
#include "stores/entitlement_cache.h"
#include "stores/installed_entitlements.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::ProductStatus;

namespace {

const std::string SPARE = ENTITLEMENT_DIR + "/spare.pem.bak";
// Outside the entitlement directory, on the sandbox's own file system.
const std::string LINK_TARGET = "/etc/pki/elsewhere/target.pem";

std::string paddedSerial(const std::string& hex)
{
    return std::string(40 - hex.size(), '0') + hex;
}

std::size_t parsedFiles()
{
    return Singleton<EntitlementCache>::instance()->parsedFiles();
}

// What reading every file afresh gives: a cache of its own, empty.
ProductStatus uncachedStatus(const std::string& productId)
{
    EntitlementCache fresh;
    InstalledEntitlements entitlements(fresh);
    return StatusService(nullptr).productStatus(productId, entitlements);
}

void expectSameRecord(const ProductStatus& actual, const ProductStatus& expected)
{
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.message, expected.message);
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.flag, expected.flag);
    EXPECT_EQ(actual.serial, expected.serial);
    EXPECT_EQ(actual.details, expected.details);
    EXPECT_EQ(actual.lifetime.start, expected.lifetime.start);
    EXPECT_EQ(actual.lifetime.end, expected.lifetime.end);
}

// A file seen only shortly after its last change is always read again,
// since a change within the same clock tick could keep every time it has.
// Cases that show what is reused wait until the files are old enough.
void waitUntilSettled()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

class StatusCache : public StatusDirs {
protected:
    static void entitle(const std::string& path, const std::string& serialHex,
                        const std::string& productId, const std::string& end,
                        const std::string& owner = "acme")
    {
        ms::test::EntitlementOptions options;
        options.product = ms::test::ProductInfo{productId, "MLServer Premium 12", "12.1", "x86_64"};
        options.grade = "gold";
        options.validity = {"20250101000000Z", end};
        ASSERT_TRUE(ms::test::makeEntitlementCert("ent-" + serialHex, owner, serialHex, path,
                                                  path + ".key", options));
    }
};

struct ChangeCase {
    const char* name;
    void (*prepare)(); // before the files settle; may be null
    void (*change)();
    std::string expectedSerial; // empty: nothing covers the product any more
    std::size_t parsedByChange;
};

void PrintTo(const ChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

void copyInPlace(const std::string& from, const std::string& to)
{
    const std::string text = ms::test::readText(from);
    const int fd = ::open(to.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

const ChangeCase CHANGES[] = {
    {"Replaced", nullptr,
     [] {
         fs::copy_file(SPARE, ENTITLEMENT_DIR + "/a.pem.new");
         fs::rename(ENTITLEMENT_DIR + "/a.pem.new", ENTITLEMENT_DIR + "/a.pem");
     },
     "C3", 1},
    {"Added", nullptr, [] { fs::copy_file(SPARE, ENTITLEMENT_DIR + "/c.pem"); }, "C3", 1},
    {"Removed", nullptr, [] { fs::remove(ENTITLEMENT_DIR + "/a.pem"); }, "", 0},
    {"RenamedOver", nullptr, [] { fs::rename(SPARE, ENTITLEMENT_DIR + "/a.pem"); }, "C3", 1},
    {"RewrittenInPlace", nullptr,
     [] {
         struct stat before {};
         struct stat after {};
         ASSERT_EQ(::stat((ENTITLEMENT_DIR + "/a.pem").c_str(), &before), 0);
         copyInPlace(SPARE, ENTITLEMENT_DIR + "/a.pem");
         ASSERT_EQ(::stat((ENTITLEMENT_DIR + "/a.pem").c_str(), &after), 0);
         ASSERT_EQ(before.st_ino, after.st_ino);
     },
     "C3", 1},
    // A link whose target is missing is no certificate file; the directory
    // does not change when the target appears.
    {"LinkTargetAppears",
     [] {
         fs::create_directories(fs::path(LINK_TARGET).parent_path());
         fs::create_symlink(LINK_TARGET, ENTITLEMENT_DIR + "/d.pem");
     },
     [] { fs::copy_file(SPARE, LINK_TARGET); }, "C3", 1},
};

class StatusCacheChange : public StatusCache, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(StatusCacheChange, SeenByTheNextCall)
{
    ASSERT_TRUE(ms::test::makeProductCert("501", "MLServer Standard 12", "12", "x86_64",
                                          PRODUCT_DIR + "/501.pem"));
    entitle(ENTITLEMENT_DIR + "/a.pem", "A1", "501", "20300101000000Z");
    entitle(ENTITLEMENT_DIR + "/b.pem", "B2", "502", "20400101000000Z");
    // Covers the product longer than a.pem, with an owner of another length.
    entitle(SPARE, "C3", "501", "20320101000000Z", "owner-of-c3");
    fs::remove(SPARE + ".key");
    if (GetParam().prepare)
        GetParam().prepare();
    waitUntilSettled();

    const ProductStatus first = MorvekSubscription::productStatus("501");
    EXPECT_EQ(first.serial, paddedSerial("A1"));
    const std::size_t parsed = parsedFiles();
    EXPECT_EQ(parsed, 2u);
    expectSameRecord(MorvekSubscription::productStatus("501"), first);
    EXPECT_EQ(parsedFiles(), parsed) << "unchanged files are not parsed again";

    GetParam().change();
    const ProductStatus after = MorvekSubscription::productStatus("501");
    const std::string& serial = GetParam().expectedSerial;
    EXPECT_EQ(after.serial, serial.empty() ? "" : paddedSerial(serial));
    EXPECT_EQ(after.code, serial.empty() ? ProductStatus::NotEntitled : ProductStatus::Installed);
    EXPECT_EQ(parsedFiles() - parsed, GetParam().parsedByChange);
    expectSameRecord(after, uncachedStatus("501"));
    if (!serial.empty()) {
        EXPECT_EQ(after.details.at("owner"), "owner-of-c3");
    }
}

INSTANTIATE_TEST_SUITE_P(Services, StatusCacheChange, ::testing::ValuesIn(CHANGES),
                         [](const auto& info) { return std::string(info.param.name); });

// Files seen soon after they changed are read again on every call, so even
// a rewrite that keeps the size and lands in the same clock tick shows.
TEST_F(StatusCache, RecentFilesAreReadAgain)
{
    ASSERT_TRUE(ms::test::makeProductCert("501", "MLServer Standard 12", "12", "x86_64",
                                          PRODUCT_DIR + "/501.pem"));
    entitle(ENTITLEMENT_DIR + "/a.pem", "A1", "501", "20300101000000Z");
    entitle(SPARE, "A2", "501", "20310101000000Z");

    EXPECT_EQ(MorvekSubscription::productStatus("501").serial, paddedSerial("A1"));
    ASSERT_EQ(fs::file_size(SPARE), fs::file_size(ENTITLEMENT_DIR + "/a.pem"));
    copyInPlace(SPARE, ENTITLEMENT_DIR + "/a.pem");
    EXPECT_EQ(MorvekSubscription::productStatus("501").serial, paddedSerial("A2"));
}

// Several products judged against one reading of the directory give what
// the exported status gives for each, and parse each file once.
TEST_F(StatusCache, OneReadingForManyProducts)
{
    const std::vector<std::string> ids{"501", "502", "503"};
    for (const auto& id : ids)
        ASSERT_TRUE(ms::test::makeProductCert(id, "MLServer Standard " + id, "12", "x86_64",
                                              PRODUCT_DIR + "/" + id + ".pem"));
    entitle(ENTITLEMENT_DIR + "/a.pem", "A1", "501", "20300101000000Z");
    entitle(ENTITLEMENT_DIR + "/b.pem", "B2", "502", "20310101000000Z");
    ms::test::writeText(ENTITLEMENT_DIR + "/broken.pem", "not a certificate\n");

    InstalledEntitlements entitlements;
    StatusService service(nullptr);
    std::vector<ProductStatus> together;
    for (const auto& id : ids)
        together.push_back(service.productStatus(id, entitlements));
    EXPECT_EQ(parsedFiles(), 3u);
    EXPECT_EQ(entitlements.certificates().size(), 2u);

    for (std::size_t i = 0; i < ids.size(); ++i)
        expectSameRecord(together[i], MorvekSubscription::productStatus(ids[i]));
    EXPECT_EQ(together[0].serial, paddedSerial("A1"));
    EXPECT_EQ(together[1].serial, paddedSerial("B2"));
    EXPECT_EQ(together[2].code, ProductStatus::NotEntitled);
}

} // namespace
