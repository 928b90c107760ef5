// The pool listing over installed products, entitlement certificates and
// the test server's pools. Each case is a process of its own, so the
// product inventory and consumer identity are read from what it placed.
#include "morvek-subscription/morvek_subscription.h"
#include "service_fixture.h"
#include "foundation/singleton.h"
#include "services/list_service.h"
#include "stores/installed_product_manager.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using MorvekSubscription::ProductStatus;

namespace {

using Pools = std::map<std::string, std::list<ProductStatus>>;

// Gathers only the detail names, so a test can check which keys a record carries whatever their
// values; map keys are unique and sorted, so the set holds the same names.
std::set<std::string> keysOf(const std::map<std::string, std::string>& details)
{
    std::set<std::string> keys;
    for (const auto& entry : details)
        keys.insert(entry.first);
    return keys;
}

// Compares every field one by one and streams the expected id after each check, so a failed check
// names the product; the id check itself needs no tag because its own mismatch shows both ids.
void expectSameRecord(const ProductStatus& actual, const ProductStatus& expected)
{
    EXPECT_EQ(actual.code, expected.code) << expected.id;
    EXPECT_EQ(actual.message, expected.message) << expected.id;
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.name, expected.name) << expected.id;
    EXPECT_EQ(actual.flag, expected.flag) << expected.id;
    EXPECT_EQ(actual.serial, expected.serial) << expected.id;
    EXPECT_EQ(actual.details, expected.details) << expected.id;
    EXPECT_EQ(actual.lifetime.start, expected.lifetime.start) << expected.id;
    EXPECT_EQ(actual.lifetime.end, expected.lifetime.end) << expected.id;
}

// The failure shape every error test expects: exactly one key, ERROR_RESPONSE_STATUS, holding one
// Error record with the given message, an empty id and no details. The ASSERTs stop the test
// before at() or front() could touch a missing key or an empty list.
void expectErrorMap(const Pools& pools, const std::string& message)
{
    ASSERT_EQ(pools.size(), 1u);
    ASSERT_EQ(pools.count(ListService::ERROR_RESPONSE_STATUS), 1u);
    const auto& records = pools.at(ListService::ERROR_RESPONSE_STATUS);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().code, ProductStatus::Error);
    EXPECT_EQ(records.front().message, message);
    EXPECT_EQ(records.front().id, "");
    EXPECT_TRUE(records.front().details.empty());
}

using PoolListing = ServiceTest;

// --- installed products ----------------------------------------------------

TEST_F(PoolListing, InstalledListingWithoutProductsHoldsAnEmptyLocalPool)
{
    // With nothing installed, the local listing still holds its one key "0", with an empty list,
    // and asks the server nothing.
    const Pools pools = MorvekSubscription::pools(false);
    ASSERT_EQ(pools.size(), 1u);
    ASSERT_EQ(pools.count("0"), 1u);
    EXPECT_TRUE(pools.at("0").empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PoolListing, InstalledListingEqualsProductStatusInInventoryOrder)
{
    // Two products are installed but only 501 gets an entitlement, so the two records must differ
    // in code.
    installProduct("501", "MLServer Standard 12");
    installProduct("502", "MLDesktop Basic 12");
    entitle("A501", "501", "MLServer Standard 12");

    const Pools pools = MorvekSubscription::pools(false);
    ASSERT_EQ(pools.size(), 1u);
    const auto& records = pools.at(ListService::LOCAL_POOL);
    // The inventory singleton lives in this same process, so its index order is the order the
    // records are expected in.
    const InstalledProductManager* inventory = Singleton<InstalledProductManager>::instance();
    ASSERT_EQ(inventory->getCount(), 2u);
    ASSERT_EQ(records.size(), 2u);
    std::size_t i = 0;
    for (const ProductStatus& record : records) {
        // i advances in step with the record loop, pairing the n-th record with the n-th inventory
        // product.
        const std::string id = inventory->getProduct(i++)->getId();
        expectSameRecord(record, MorvekSubscription::productStatus(id));
        // 501 is covered by A501, so it is Installed; 502 is installed without an entitlement, so
        // it is NotEntitled.
        EXPECT_EQ(record.code, id == "501" ? ProductStatus::Installed : ProductStatus::NotEntitled);
    }
}

// --- server pools ------------------------------------------------------------

TEST_F(PoolListing, ServerPoolsCarryTheHostsStatusAndThePoolsDetails)
{
    installProduct("501", "MLServer Standard 12");
    // The host's licence for 501 is grade gold on x86_64; the pools below vary one of these at a
    // time.
    entitle("A501", "501", "MLServer Standard 12", "gold", "x86_64");

    // addPool returns an empty string on failure. The last two arguments come back as the quantity
    // "10" and consumed "3" details checked below.
    ASSERT_FALSE(server.addPool(OWNER, pool("p-own", "501", "MLServer Standard 12", "gold",
                                            "x86_64", 10, 3)).empty());
    // The bundle's own product 900 must not appear; its providedProducts list, 777 and then 501,
    // stands in for it.
    web::json::value bundle = pool("p-bundle", "900", "MLBundle Basic 12");
    bundle["providedProducts"] = web::json::value::array(
        {product("777", "MLDesktop Basic 12"), product("501", "MLServer Standard 12")});
    ASSERT_FALSE(server.addPool(OWNER, bundle).empty());
    ASSERT_FALSE(server.addPool(OWNER, pool("p-grade", "501", "MLServer Standard 12", "silver"))
                     .empty());
    ASSERT_FALSE(server.addPool(OWNER, pool("p-arch", "501", "MLServer Standard 12", "gold",
                                            "aarch64")).empty());
    // A quantity of -1 is passed through unchanged as the text "-1", as checked further down.
    ASSERT_FALSE(server.addPool(OWNER, pool("p-free", "777", "MLDesktop Basic 12", "bronze",
                                            "x86_64", -1, 0)).empty());

    // Passing true lists the server's pools: one key per pool id, so five pools give five keys.
    const Pools pools = MorvekSubscription::pools(true);
    ASSERT_EQ(pools.size(), 5u);

    // The host's own status for 501 is the reference for the serial, end date and edition a
    // covering pool takes over.
    const ProductStatus covered = MorvekSubscription::productStatus("501");
    const auto& own = pools.at("p-own");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().code, ProductStatus::Installed);
    EXPECT_EQ(own.front().message, "The product is installed");
    EXPECT_EQ(own.front().serial, covered.serial);
    EXPECT_EQ(own.front().lifetime.end, covered.lifetime.end);
    EXPECT_EQ(own.front().details.at("quantity"), "10");
    EXPECT_EQ(own.front().details.at("consumed"), "3");
    EXPECT_EQ(own.front().details.at("owner"), OWNER);
    EXPECT_EQ(own.front().details.at("edition"), covered.details.at("edition"));

    // Provided products replace the pool's own product, in the server's order.
    const auto& bundled = pools.at("p-bundle");
    ASSERT_EQ(bundled.size(), 2u);
    EXPECT_EQ(bundled.front().id, "777");
    EXPECT_EQ(bundled.front().code, ProductStatus::NotInstalled);
    EXPECT_EQ(bundled.front().message, "The product is not installed");
    // A provided product that is not installed still gets the pool's quantity, grade and
    // architecture details, plus the edition and execution parts of its name.
    EXPECT_EQ(keysOf(bundled.front().details),
              (std::set<std::string>{"architecture", "consumed", "edition", "execution", "grade",
                                     "quantity", "version"}));
    EXPECT_EQ(bundled.front().details.at("edition"), "Desktop");
    EXPECT_EQ(bundled.front().details.at("execution"), "Basic");
    EXPECT_EQ(bundled.back().id, "501");
    EXPECT_EQ(bundled.back().code, ProductStatus::Installed);

    // Another licence than the one the host holds does not cover the product.
    for (const char* id : {"p-grade", "p-arch"}) {
        const ProductStatus& record = pools.at(id).front();
        EXPECT_EQ(record.code, ProductStatus::NotEntitled) << id;
        EXPECT_EQ(record.message, "The product is installed") << id;
    }
    EXPECT_EQ(pools.at("p-grade").front().details.at("grade"), "silver");
    EXPECT_EQ(pools.at("p-arch").front().details.at("architecture"), "aarch64");
    EXPECT_EQ(pools.at("p-free").front().details.at("quantity"), "-1");

    // The whole listing costs one request: the owner's pools filtered by this consumer, sent with
    // the consumer's certificate, whose CN is the UUID.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/integrations/candlepin/gateway/owners/org1/pools");
    EXPECT_EQ(requests[0].query, std::string("consumer=") + UUID);
    EXPECT_EQ(requests[0].clientCN, UUID);
}

// A server pool whose id is "0" keeps its key: the key alone does not tell
// the server's pools from the installed products, only the call does.
TEST_F(PoolListing, ServerPoolWithIdZeroTakesTheKeyZero)
{
    installProduct("501", "MLServer Standard 12");
    // The only pool on the server has the id "0", the same text as the local pool key.
    ASSERT_FALSE(server.addPool(OWNER, pool("0", "777", "MLDesktop Basic 12")).empty());

    // Even with product 501 installed, the call with true yields only server pools, so the one key
    // holds the pool's product and not the local inventory.
    const Pools pools = MorvekSubscription::pools(true);

    ASSERT_EQ(pools.size(), 1u);
    ASSERT_EQ(pools.count(ListService::LOCAL_POOL), 1u);
    const auto& records = pools.at(ListService::LOCAL_POOL);
    ASSERT_EQ(records.size(), 1u);
    // The server's pool, not the installed product 501.
    EXPECT_EQ(records.front().id, "777");
    EXPECT_EQ(records.front().code, ProductStatus::NotInstalled);
    // A quantity detail is present, which marks the record as coming from a server pool.
    EXPECT_EQ(records.front().details.count("quantity"), 1u);
}

TEST_F(PoolListing, UnregisteredHostGetsTheErrorRecordWithoutARequest)
{
    // Without the consumer certificate the host counts as unregistered, and the listing gives up
    // before any request.
    fs::remove(CONSUMER_DIR + "/cert.pem");
    expectErrorMap(MorvekSubscription::pools(true), "The system is not registered");
    EXPECT_TRUE(server.requests().empty());
}

// One failure scenario: name labels the test and its printout, rule is handed to server.misbehave,
// and message is the text the error record must carry.
struct FailedListingCase {
    const char* name;
    ms::test::Misbehaviour rule;
    const char* message;
};

// gtest calls this to print a parameter; without it a failing case would be shown as raw bytes.
void PrintTo(const FailedListingCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailedPoolListing : public ServiceTest,
                          public ::testing::WithParamInterface<FailedListingCase> {};

// A failed or unreadable listing is one error record under the empty key;
// whatever the reply, no exception reaches the caller.
TEST_P(FailedPoolListing, GivesOneErrorRecord)
{
    // A real pool exists, so the error can only come from the misbehaving reply and not from an
    // empty listing.
    ASSERT_FALSE(server.addPool(OWNER, pool("p1", "501", "MLServer Standard 12")).empty());
    ASSERT_TRUE(server.misbehave(GetParam().rule));
    expectErrorMap(MorvekSubscription::pools(true), GetParam().message);
}

using Mode = ms::test::Misbehaviour::Mode;
// Both the non-JSON body and the object-instead-of-array body are expected to produce this same
// message.
const char* const UNEXPECTED = "The server's reply has an unexpected form";

// A 403 status surfaces its displayMessage after "Server response: ", a closed connection reports
// a connect failure, and the two shape errors share the unexpected-form message. The lambda names
// each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Services, FailedPoolListing,
    ::testing::Values(
        FailedListingCase{"Forbidden",
                          ServiceTest::rule(Mode::Status, "GET", "/pools$",
                                            R"({"displayMessage": "Go away"})", 403),
                          "Server response: Go away"},
        FailedListingCase{"NoAnswer", ServiceTest::rule(Mode::Close, "GET", "/pools$"),
                          "Failed to connect to server"},
        FailedListingCase{"NotJson", ServiceTest::rule(Mode::Malformed, "GET", "/pools$"),
                          UNEXPECTED},
        FailedListingCase{"ObjectInsteadOfArray",
                          ServiceTest::rule(Mode::WrongType, "GET", "/pools$", R"({"id": "p1"})"),
                          UNEXPECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Pools of odd shapes are read as far as they go; a pool without an id
// never turns into the failure key.
TEST_F(PoolListing, OddPoolShapesAreReadWithoutFailing)
{
    // Of the six entries, the test expects only three keys: the entry with an empty id, the one
    // with no id and the bare string are all dropped, and none of them becomes the error key.
    ASSERT_TRUE(server.misbehave(rule(Mode::WrongType, "GET", "/pools$",
                                      R"([{"id": "", "productId": "1"},
                                          {"productId": "2"},
                                          "not a pool",
                                          {"id": 7, "productId": 3},
                                          {"id": "bare"},
                                          {"id": "odd", "productId": "501", "licenses": "none",
                                           "quantity": "many", "consumed": 2.5,
                                           "providedProducts": {"productId": "9"}}])")));
    const Pools pools = MorvekSubscription::pools(true);
    EXPECT_EQ(pools.count(ListService::ERROR_RESPONSE_STATUS), 0u);
    ASSERT_EQ(pools.size(), 3u);
    // A numeric id and productId are read as the strings "7" and "3".
    EXPECT_EQ(pools.at("7").front().id, "3");
    // A pool with an id but no product is still listed, as NotInstalled.
    EXPECT_EQ(pools.at("bare").front().code, ProductStatus::NotInstalled);
    const ProductStatus& odd = pools.at("odd").front();
    EXPECT_EQ(odd.id, "501");
    // Fields of the wrong type fall back to defaults: the text "many" and the fraction 2.5 both
    // read as "0", and the string licences leave the grade empty.
    EXPECT_EQ(odd.details.at("quantity"), "0");
    EXPECT_EQ(odd.details.at("consumed"), "0");
    EXPECT_EQ(odd.details.at("grade"), "");
}

// --- cost --------------------------------------------------------------------

// Counts the files opened in one directory while it lives.
class OpenCounter {
public:
    // The descriptor is non-blocking, so draining stops when the queue is empty instead of
    // waiting. If inotify_init1 fails, m_fd is -1, the watch fails too, and ok() reports it.
    explicit OpenCounter(const std::string& dir)
        : m_fd(inotify_init1(IN_NONBLOCK)), m_watch(inotify_add_watch(m_fd, dir.c_str(), IN_OPEN))
    {
    }
    // Closing the inotify descriptor also removes its watch.
    ~OpenCounter() { close(m_fd); }
    bool ok() const { return m_fd >= 0 && m_watch >= 0; }

    // Opens per file name since the last call; false when events were lost.
    bool take(std::map<std::string, int>& counts)
    {
        // Clearing first makes each call report only the opens since the previous drain.
        counts.clear();
        // The buffer is aligned for inotify_event, so the cast below reads properly aligned
        // headers.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = read(m_fd, buffer, sizeof buffer);
            // A non-blocking read on an empty queue returns -1; that, or any read error, ends the
            // drain.
            if (length <= 0)
                return true;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Overflow means the kernel dropped events, so the counts would be too low to
                // trust.
                if (event->mask & IN_Q_OVERFLOW)
                    return false;
                // Events about the watched directory itself carry no name, and subdirectory opens
                // are left out, so only files are counted.
                if (event->len > 0 && !(event->mask & IN_ISDIR))
                    ++counts[event->name];
                // Each event is its header followed by len name bytes, and len already includes
                // the name's padding.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    int m_watch;
};

// Fifty installed products and a thousand entitlement certificates: one
// listing opens every certificate at most once, not once per product, and still
// gives each product the record its own status call gives.
TEST_F(PoolListing, OneListingReadsEachEntitlementCertificateOnce)
{
    // Certificates are costly to make, so a few distinct ones are copied:
    // five products installed ten times each, and entitlements for four of
    // them copied to a thousand files.
    const int PRODUCTS = 50;
    // With i % 5 and i % 4 below, each of the 5 distinct products is installed 10 times, and each
    // of the first 4 entitlements is copied 250 times.
    const int CERTIFICATES = 1000;
    const int DISTINCT = 5;
    const std::string stock = ms::test::makeTempDir("stock");
    for (int i = 0; i < DISTINCT; ++i) {
        const std::string id = std::to_string(1000 + i);
        const std::string name = "MLServer Standard " + id;
        ASSERT_TRUE(ms::test::makeProductCert(id, name, "12", "x86_64", stock + "/p" + id + ".pem"));
        // The fifth product, 1004, gets no entitlement, so its 10 installed copies stay uncovered.
        if (i + 1 < DISTINCT) {
            ms::test::EntitlementOptions options;
            options.product = ms::test::ProductInfo{id, name, "12", "x86_64"};
            options.grade = "gold";
            ASSERT_TRUE(ms::test::makeEntitlementCert("ent-" + id, OWNER, "AB" + id,
                                                      stock + "/" + id + ".pem",
                                                      stock + "/" + id + "-key.pem", options));
        }
    }
    for (int i = 0; i < PRODUCTS; ++i) {
        const std::string id = std::to_string(1000 + i % DISTINCT);
        fs::copy_file(stock + "/p" + id + ".pem", PRODUCT_DIR + "/" + std::to_string(i) + ".pem");
        // One server pool per installed copy gives 50 pools, each with a single product, so both
        // listings should total 50 records.
        ASSERT_FALSE(server.addPool(OWNER, pool("pool-" + std::to_string(i), id,
                                                "MLServer Standard " + id)).empty());
    }
    for (int i = 0; i < CERTIFICATES; ++i) {
        const std::string id = std::to_string(1000 + i % (DISTINCT - 1));
        fs::copy_file(stock + "/" + id + ".pem",
                      ENTITLEMENT_DIR + "/" + std::to_string(100000 + i) + ".pem");
    }

    // The watch starts after all the copies, so the copy_file opens above are not counted.
    OpenCounter counter(ENTITLEMENT_DIR);
    ASSERT_TRUE(counter.ok());
    // Installed products come first, because only the first listing in the process is expected to
    // open all 1000 files.
    for (const bool available : {false, true}) {
        SCOPED_TRACE(available ? "server pools" : "installed products");
        std::map<std::string, int> opened;
        // Drains the events left from any earlier step, so only this listing's opens are collected
        // next.
        ASSERT_TRUE(counter.take(opened));
        const Pools pools = MorvekSubscription::pools(available);
        ASSERT_TRUE(counter.take(opened)) << "more opens than the event queue holds";
        // The first listing of the process reads every file; a later one may
        // reuse what the process-wide cache holds of files that have not
        // changed, but never opens a file twice.
        if (!available)
            EXPECT_EQ(opened.size(), static_cast<std::size_t>(CERTIFICATES));
        else
            EXPECT_LE(opened.size(), static_cast<std::size_t>(CERTIFICATES));
        // most is the largest number of opens for any one file; it must be 1, or 0 when nothing
        // was opened.
        int most = 0;
        for (const auto& entry : opened)
            most = std::max(most, entry.second);
        // A later listing that finds every file in the cache opens none.
        EXPECT_EQ(most, opened.empty() ? 0 : 1);

        // Records are summed over all keys: one key with 50 products locally, and 50 keys with one
        // record each for the server pools.
        std::size_t records = 0;
        for (const auto& entry : pools)
            records += entry.second.size();
        EXPECT_EQ(records, static_cast<std::size_t>(PRODUCTS));
    }

    // Each product's own status call reads every certificate again, so the
    // comparison is made once per distinct product.
    const auto installed = MorvekSubscription::pools(false).at(ListService::LOCAL_POOL);
    // Caches each distinct product's own status, so productStatus runs five times rather than
    // fifty.
    std::map<std::string, ProductStatus> expected;
    int covered = 0;
    for (const ProductStatus& record : installed) {
        if (!expected.count(record.id))
            expected.emplace(record.id, MorvekSubscription::productStatus(record.id));
        expectSameRecord(record, expected.at(record.id));
        // The comparison adds 1 for each covered record and 0 otherwise.
        covered += record.code == ProductStatus::Installed;
    }
    EXPECT_EQ(expected.size(), static_cast<std::size_t>(DISTINCT));
    // 50 installed minus the 10 copies of the unentitled 1004 leaves 40 covered.
    EXPECT_EQ(covered, PRODUCTS - PRODUCTS / DISTINCT);
}

} // namespace
