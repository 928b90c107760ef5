#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "stores/intermediate_certificates_manager.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using namespace ms::test;

namespace {

class IntermediateChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pkiDir().empty());
        root = makeTempDir("intermediate");
        dir = root + "/a/intermediate";
        chainFile = dir + "/intermediate-chain.pem";
        Logger::m_logFilePath = root + "/log";
        Config* config = Singleton<Config>::instance();
        config->setIntermediateCertDir(dir);
        config->setCaCert(caCertFile());
    }

    std::string root;
    std::string dir;
    std::string chainFile;
};

} // namespace

TEST_F(IntermediateChain, StoresTheWholeChainAsSent)
{
    // The server's certificate followed by the intermediate that issued it.
    const std::string chain = readText(serverCertFile());
    IntermediateCertificatesManager manager;
    EXPECT_EQ(manager.makePath(), chainFile);
    ASSERT_TRUE(manager.saveCertificate(chain));
    EXPECT_EQ(readText(chainFile), chain);
    struct stat st {};
    ASSERT_EQ(::stat(chainFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const auto read = manager.getIntermediateChain();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].getSubject(), pki::Certificate(serverCertFile()).getSubject());
    EXPECT_EQ(read[1].getSubject(), pki::Certificate(intermediateCertFile()).getSubject());
    EXPECT_TRUE(manager.verifyIntermediateChain());

    // A later chain replaces the earlier one whole.
    const std::string single = readText(intermediateCertFile());
    ASSERT_TRUE(manager.saveCertificate(single));
    EXPECT_EQ(readText(chainFile), single);
    EXPECT_EQ(manager.getIntermediateChain().size(), 1u);
}

TEST_F(IntermediateChain, TextWithoutCertificateIsNotStored)
{
    const std::string good = readText(intermediateCertFile());
    const std::string key = readText(intermediateKeyFile());
    const std::string cases[] = {
        "",
        "<html><body>502 Bad Gateway</body></html>",
        "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n",
        good.substr(0, good.size() / 2),
        key,
        // A good certificate followed by one cut short or garbled.
        good + good.substr(0, good.size() / 2),
        good + "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n",
    };
    IntermediateCertificatesManager manager;
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_FALSE(manager.saveCertificate(text));
        EXPECT_FALSE(fs::exists(chainFile));
    }
    ASSERT_TRUE(manager.saveCertificate(good));
    for (const auto& text : cases) {
        EXPECT_FALSE(manager.saveCertificate(text));
        EXPECT_EQ(readText(chainFile), good);
    }
    EXPECT_NE(readText(root + "/log").find("ERROR The intermediate certificate chain holds no certificate"),
              std::string::npos);
}

TEST_F(IntermediateChain, MissingChainReadsEmptyAndClearsAsDone)
{
    IntermediateCertificatesManager manager;
    EXPECT_TRUE(manager.getIntermediateChain().empty());
    EXPECT_FALSE(manager.verifyIntermediateChain());

    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(manager.clear(&ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(manager.clear(nullptr));

    ASSERT_TRUE(manager.saveCertificate(readText(intermediateCertFile())));
    ec.clear();
    EXPECT_TRUE(manager.clear(&ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(chainFile));
    EXPECT_TRUE(fs::exists(dir));
}

TEST_F(IntermediateChain, ChainFromAnotherAuthorityDoesNotVerify)
{
    const std::string otherCa = root + "/other-ca.crt";
    ASSERT_TRUE(makeIntermediateCert("other", otherCa, root + "/other-ca.key"));
    IntermediateCertificatesManager manager;
    ASSERT_TRUE(manager.saveCertificate(readText(intermediateCertFile())));
    EXPECT_TRUE(manager.verifyIntermediateChain());

    Singleton<Config>::instance()->setCaCert(otherCa);
    EXPECT_FALSE(manager.verifyIntermediateChain());
}

// A block marked as encrypted must not make OpenSSL ask for a pass phrase:
// it would read the host program's standard input or terminal.
TEST_F(IntermediateChain, EncryptedBlockAsksForNoPassPhrase)
{
    const std::string marker = "-----BEGIN CERTIFICATE-----\n";
    std::string encrypted = readText(intermediateCertFile());
    ASSERT_EQ(encrypted.rfind(marker, 0), 0u);
    encrypted.insert(marker.size(), "Proc-Type: 4,ENCRYPTED\n"
                                    "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
    const std::string line = "typed by the host program's user\n";

    IntermediateCertificatesManager manager;
    EXPECT_EQ(ms::test::inputLeftAfter(line, [&] { return !manager.saveCertificate(encrypted); }), line);
    EXPECT_FALSE(manager.saveCertificate(encrypted));
    EXPECT_FALSE(fs::exists(chainFile));

    writeText(root + "/encrypted.pem", encrypted);
    EXPECT_EQ(ms::test::inputLeftAfter(line, [&] { return !pki::Certificate(root + "/encrypted.pem").isLoaded(); }),
              line);
    EXPECT_EQ(ms::test::inputLeftAfter(line, [&] { return pki::Certificate::fromChain(root + "/encrypted.pem").empty(); }),
              line);
    EXPECT_FALSE(pki::Certificate(root + "/encrypted.pem").isLoaded());
}
