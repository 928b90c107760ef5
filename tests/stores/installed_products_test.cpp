#include "foundation/config.h"
#include "foundation/singleton.h"
#include "stores/installed_product_manager.h"
#include "stores/product.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ms::test;

namespace {

class InstalledProducts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A child re-run only reads what its parent made.
        if (!isChild()) {
            ASSERT_FALSE(pkiDir().empty());
        }
        root = makeTempDir("products");
        productDir = root + "/product";
        systemDir = root + "/product-os";
        Config* config = Singleton<Config>::instance();
        config->setProductCertDir(productDir);
        config->setSystemProductCertDir(systemDir);
    }

    // A product certificate with the given id; the name, version and arch
    // are derived from the id so every field can be checked.
    static void makeProduct(const std::string& id, const std::string& file)
    {
        fs::create_directories(fs::path(file).parent_path());
        ASSERT_TRUE(makeProductCert(id, "Product " + id, id + ".0", "x86_64", file));
    }

    std::string root;
    std::string productDir;
    std::string systemDir;
};

std::vector<std::string> idsOf(const InstalledProductManager& manager)
{
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < manager.getCount(); ++i)
        ids.push_back(manager.getProduct(i)->getId());
    return ids;
}

} // namespace

TEST_F(InstalledProducts, NoDirectoriesGiveAnEmptyInventory)
{
    InstalledProductManager manager;
    EXPECT_EQ(manager.getCount(), 0u);
    EXPECT_EQ(manager.toJson().serialize(), "[]");
    EXPECT_EQ(manager.toJson({"1"}).serialize(), "[]");
    EXPECT_EQ(manager.getProduct(0), nullptr);
    EXPECT_EQ(manager.getById("1"), nullptr);
    EXPECT_EQ(manager.getById(""), nullptr);
}

TEST_F(InstalledProducts, ProductIsReadFromItsExtensions)
{
    const std::string file = productDir + "/100.pem";
    fs::create_directories(productDir);
    ProductOptions options;
    options.edition = "Enterprise";
    options.execution = "server";
    ASSERT_TRUE(makeProductCert("100", "Morvek Linux", "12.1", "aarch64", file, options));

    Product product;
    ASSERT_TRUE(product.loadCertificate(file));
    EXPECT_EQ(product.getId(), "100");
    EXPECT_EQ(product.getName(), "Morvek Linux");
    EXPECT_EQ(product.getVersion(), "12.1");
    EXPECT_EQ(product.getArch(), "aarch64");
    EXPECT_EQ(product.getEdition(), "Enterprise");
    EXPECT_EQ(product.getExecution(), "server");
    EXPECT_EQ(product.getPath(), file);
    EXPECT_TRUE(product.isValid());
    // Keys sorted, and nothing local (path, edition, execution) leaks out.
    EXPECT_EQ(product.toJson().serialize(),
              R"({"arch":"aarch64","productId":"100","productName":"Morvek Linux","version":"12.1"})");
}

TEST_F(InstalledProducts, FilesThatAreNoCertificateLeaveTheProductUnchanged)
{
    fs::create_directories(productDir);
    const std::string good = productDir + "/1.pem";
    makeProduct("1", good);
    writeText(productDir + "/garbage.pem", "not a certificate\n");
    writeText(productDir + "/empty.pem", "");

    for (const std::string& path : {productDir + "/garbage.pem", productDir + "/empty.pem",
                                   productDir + "/missing.pem", productDir}) {
        SCOPED_TRACE(path);
        Product product;
        ASSERT_TRUE(product.loadCertificate(good));
        EXPECT_FALSE(product.loadCertificate(path));
        EXPECT_EQ(product.getId(), "1");
        EXPECT_EQ(product.getPath(), good);
    }
}

TEST_F(InstalledProducts, OnlyPemFilesOfTheTopLevelAreRead)
{
    makeProduct("1", productDir + "/one.pem");
    makeProduct("2", productDir + "/two.crt");
    makeProduct("3", productDir + "/three.PEM");
    makeProduct("4", productDir + "/dir.pem/four.pem");
    makeProduct("5", productDir + "/nested/five.pem");
    makeProduct("6", root + "/elsewhere/six.pem");
    fs::create_directory_symlink(root + "/elsewhere", productDir + "/linked.pem");
    fs::create_symlink(root + "/nowhere.pem", productDir + "/dangling.pem");
    writeText(productDir + "/garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
    writeText(productDir + "/empty.pem", "");
    // A certificate without the product extensions stays in the inventory.
    ASSERT_TRUE(makeConsumerCert("uuid-1", "owner", productDir + "/plain.pem", root + "/plain.key"));

    InstalledProductManager manager;
    ASSERT_EQ(manager.getCount(), 2u);
    auto ids = idsOf(manager);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"", "1"}));

    const auto plain = manager.getById("");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->isValid());
    EXPECT_EQ(plain->getPath(), productDir + "/plain.pem");
    EXPECT_EQ(plain->getName(), "");
    EXPECT_EQ(plain->toJson().serialize(),
              R"({"arch":"","productId":"","productName":"","version":""})");
    EXPECT_EQ(manager.getProduct(2), nullptr);
}

TEST_F(InstalledProducts, ProductDirectoryComesBeforeSystemDirectory)
{
    makeProduct("7", productDir + "/a.pem");
    makeProduct("7", systemDir + "/b.pem");
    makeProduct("8", systemDir + "/c.pem");

    InstalledProductManager manager;
    ASSERT_EQ(manager.getCount(), 3u);
    EXPECT_EQ(manager.getProduct(0)->getPath(), productDir + "/a.pem");
    EXPECT_EQ(manager.getById("7")->getPath(), productDir + "/a.pem");
    EXPECT_EQ(manager.getById("8")->getPath(), systemDir + "/c.pem");
    EXPECT_EQ(manager.getById("9"), nullptr);
    // Ids match exactly, not by prefix or case.
    EXPECT_EQ(manager.getById("7 "), nullptr);
}

TEST_F(InstalledProducts, JsonOfTheInventoryKeepsInventoryOrder)
{
    // One directory per product, so the listing order cannot vary.
    makeProduct("C", root + "/c/p.pem");
    makeProduct("A", root + "/a/p.pem");
    makeProduct("B", root + "/b/p.pem");
    InstalledProductManager manager;
    for (const char* dir : {"/c", "/a", "/b"})
        manager.load(root + dir);
    ASSERT_EQ(idsOf(manager), (std::vector<std::string>{"C", "A", "B"}));

    const std::string c = manager.getById("C")->toJson().serialize();
    const std::string a = manager.getById("A")->toJson().serialize();
    const std::string b = manager.getById("B")->toJson().serialize();
    EXPECT_EQ(manager.toJson().serialize(), "[" + c + "," + a + "," + b + "]");

    struct Case {
        std::set<std::string> ids;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{"B"}, "[" + b + "]"},
        {{"A", "B"}, "[" + a + "," + b + "]"},
        {{"B", "C", "unknown"}, "[" + c + "," + b + "]"},
        {{"unknown"}, "[]"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(manager.toJson(test.ids).serialize(), test.expected);
    }
}

TEST_F(InstalledProducts, SingletonReadsTheDirectoriesOnce)
{
    makeProduct("1", productDir + "/1.pem");
    InstalledProductManager* manager = Singleton<InstalledProductManager>::instance();
    ASSERT_EQ(manager->getCount(), 1u);
    makeProduct("2", systemDir + "/2.pem");
    EXPECT_EQ(Singleton<InstalledProductManager>::instance(), manager);
    EXPECT_EQ(manager->getCount(), 1u);
    EXPECT_EQ(manager->getById("2"), nullptr);
}

TEST_F(InstalledProducts, UnreadableDirectoryIsLeftOut)
{
    // Runs unprivileged, so a directory closed to others cannot be listed.
    const char* shared = std::getenv("MS_TEST_PRODUCT_ROOT");
    if (!isChild()) {
        makeProduct("1", productDir + "/1.pem");
        makeProduct("2", systemDir + "/2.pem");
        // A certificate the process may not open is skipped like a damaged one.
        makeProduct("3", systemDir + "/3.pem");
        fs::permissions(systemDir + "/3.pem", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(systemDir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(productDir, fs::perms::owner_all);
        ChildOptions options;
        options.writeConfig = false;
        options.uid = nobodyUid();
        options.gid = nobodyGid();
        options.environment = {"MS_TEST_PRODUCT_ROOT=" + root};
        EXPECT_TRUE(rerunInChild(options));
        return;
    }
    ASSERT_NE(shared, nullptr);
    Config* config = Singleton<Config>::instance();
    config->setProductCertDir(std::string(shared) + "/product");
    config->setSystemProductCertDir(std::string(shared) + "/product-os");
    InstalledProductManager manager;
    EXPECT_EQ(idsOf(manager), std::vector<std::string>{"2"});
    Product product;
    EXPECT_FALSE(product.loadCertificate(std::string(shared) + "/product-os/3.pem"));
    EXPECT_EQ(product.getPath(), "");
}
