#include "client_fixture.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <cstdlib>
#include <fstream>

void ClientTest::SetUp()
{
    // The Accept-Language the requests carry follows the messages locale.
    setenv("LC_ALL", "C", 1);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    server.configureClient();
    consumerDir = ms::test::makeTempDir("consumer");
    Config* config = Singleton<Config>::instance();
    config->setConsumerCertDir(consumerDir);
    ASSERT_TRUE(server.addUser(USER, PASSWORD, {OWNER}));
    ASSERT_TRUE(server.addConsumer(UUID, OWNER, consumerDir));
}

void ClientTest::trustTestCaSystemWide()
{
    ASSERT_TRUE(ms::test::inSandbox()) << "the system trust store is changed only inside the sandbox";
    std::ofstream bundle("/etc/ssl/certs/ca-certificates.crt", std::ios::app);
    bundle << ms::test::readText(ms::test::caCertFile());
    ASSERT_TRUE(bundle.good());
}

ms::test::RecordedRequest ClientTest::lastRequest()
{
    auto requests = server.requests();
    if (requests.empty()) {
        ADD_FAILURE() << "the server received no request";
        return {};
    }
    return requests.back();
}

