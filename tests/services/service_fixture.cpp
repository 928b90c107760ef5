/*
 * Sets up the ServiceTest fixture. SetUp builds on the StatusDirs sandbox: it starts the test
 * server, calls configureClient, adds the consumer identity (UUID, OWNER) to CONSUMER_DIR and
 * turns syslog logging on. TearDown turns syslog logging off again. The static helpers write
 * product and entitlement certificates into the sandbox directories and build the product and pool
 * JSON objects a test hands to the server. requestLines and eventLines turn what the server
 * received and what syslog captured into plain strings that tests can compare.
 */
#include "service_fixture.h"

#include "foundation/logger.h"
#include "foundation/root.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {
// requestLines strips this prefix, so tests can state expected requests as short paths.
const std::string PREFIX = "/api/integrations/candlepin/gateway";
}

void ServiceTest::SetUp()
{
    StatusDirs::SetUp();
    // Returning here keeps a skipped or failed base setup from going on to start the server and
    // change process-wide state.
    if (IsSkipped() || HasFatalFailure())
        return;
    // Forces the C locale for the whole process, so text that the code under test formats does not
    // depend on the host's locale.
    setenv("LC_ALL", "C", 1);
    // Makes every root check in the code under test pass, without running the tests as root.
    utils::setIsRoot([] { return true; });
    std::string error;
    // An ASSERT in SetUp only ends SetUp, so the steps after it are skipped when the server fails
    // to start; the error text is printed with the failure.
    ASSERT_TRUE(server.start(&error)) << error;
    server.configureClient();
    ASSERT_TRUE(server.addConsumer(UUID, OWNER, CONSUMER_DIR));
    // Syslog output is what eventLines reads. TearDown clears the flag, so it does not carry over
    // into tests on other fixtures.
    Logger::m_isSyslog = true;
}

void ServiceTest::TearDown()
{
    Logger::m_isSyslog = false;
}

void ServiceTest::installProduct(const std::string& id, const std::string& name,
                                 const std::string& arch)
{
    // The version is fixed at "12" to match product() and entitle(). The file is named by the id,
    // e.g. id "501" gives PRODUCT_DIR/501.pem.
    ASSERT_TRUE(ms::test::makeProductCert(id, name, "12", arch, PRODUCT_DIR + "/" + id + ".pem"));
}

void ServiceTest::entitle(const std::string& serialHex, const std::string& productId,
                          const std::string& productName, const std::string& grade,
                          const std::string& arch)
{
    // Only the product and grade are set; the rest of the options keep their defaults from the
    // test PKI.
    ms::test::EntitlementOptions options;
    options.product = ms::test::ProductInfo{productId, productName, "12", arch};
    options.grade = grade;
    // Serial "A1" gives the name "ent-A1" and the files A1.pem and A1-key.pem, side by side in
    // ENTITLEMENT_DIR.
    ASSERT_TRUE(ms::test::makeEntitlementCert("ent-" + serialHex, OWNER, serialHex,
                                              ENTITLEMENT_DIR + "/" + serialHex + ".pem",
                                              ENTITLEMENT_DIR + "/" + serialHex + "-key.pem",
                                              options));
}

web::json::value ServiceTest::product(const std::string& productId, const std::string& productName,
                                      const std::string& grade, const std::string& arch)
{
    // The single licence carries grade, architecture and the same fixed version "12" used for
    // installed products.
    web::json::value license;
    license["grade"] = web::json::value::string(grade);
    license["architecture"] = web::json::value::string(arch);
    license["version"] = web::json::value::string("12");
    web::json::value value;
    value["productId"] = web::json::value::string(productId);
    value["productName"] = web::json::value::string(productName);
    value["licenses"] = web::json::value::array({license});
    return value;
}

web::json::value ServiceTest::pool(const std::string& id, const std::string& productId,
                                   const std::string& productName, const std::string& grade,
                                   const std::string& arch, int quantity, int consumed)
{
    // A pool starts from product(), so its productId, productName and licence match what product()
    // gives for the same arguments. It has no provided products.
    web::json::value value = product(productId, productName, grade, arch);
    value["id"] = web::json::value::string(id);
    value["quantity"] = web::json::value::number(quantity);
    value["consumed"] = web::json::value::number(consumed);
    value["providedProducts"] = web::json::value::array();
    return value;
}

ms::test::Misbehaviour ServiceTest::rule(ms::test::Misbehaviour::Mode mode,
                                         const std::string& method, const std::string& path,
                                         const std::string& body, int status)
{
    ms::test::Misbehaviour result;
    result.mode = mode;
    result.method = method;
    result.path = path;
    result.body = body;
    result.status = status;
    return result;
}

std::set<std::string> ServiceTest::filesIn(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable directory give an empty set instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<std::string> ServiceTest::requestLines()
{
    std::vector<std::string> lines;
    for (const auto& request : server.requests()) {
        std::string path = request.path;
        // rfind(PREFIX, 0) == 0 is a starts-with test. PREFIX + "/consumers/x" becomes
        // "/consumers/x", and a path without the prefix is kept whole.
        if (path.rfind(PREFIX, 0) == 0)
            path = path.substr(PREFIX.size());
        lines.push_back(request.method + " " + path);
    }
    return lines;
}

std::vector<std::string> ServiceTest::eventLines()
{
    std::vector<std::string> events;
    for (const std::string& line : ms::test::syslogLines()) {
        // Only lines that contain "type=SUBSCRIPTION" count as events; every other captured syslog
        // line is dropped.
        if (line.find("type=SUBSCRIPTION") != std::string::npos)
            events.push_back(line);
    }
    return events;
}
