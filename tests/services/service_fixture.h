#pragma once

#include "../api/status_dirs.h"
#include "support/test_server.h"

#include <cpprest/json.h>

#include <set>
#include <string>
#include <vector>

// A registered host (its consumer identity placed directly in the consumer
// directory) talking to a running test server, with helpers that install
// products and entitlements and publish pools.
class ServiceTest : public StatusDirs {
public:
    static constexpr const char* OWNER = "org1";
    static constexpr const char* UUID = "5f2c9a0e-8d1b-4e6f-a3c7-2b9d0e1f4a68";

    // A misbehaviour rule for requests of that method (empty: any) whose path
    // the regular expression finds.
    static ms::test::Misbehaviour rule(ms::test::Misbehaviour::Mode mode, const std::string& method,
                                       const std::string& path, const std::string& body = {},
                                       int status = 0);

protected:
    void SetUp() override;
    void TearDown() override;

    static void installProduct(const std::string& id, const std::string& name,
                               const std::string& arch = "x86_64");

    // An entitlement certificate (and key) for one product, named by its
    // serial as the library stores them.
    static void entitle(const std::string& serialHex, const std::string& productId,
                        const std::string& productName, const std::string& grade = "gold",
                        const std::string& arch = "x86_64");

    // A pool object: its own product, a first licence and its counters.
    static web::json::value pool(const std::string& id, const std::string& productId,
                                 const std::string& productName, const std::string& grade = "gold",
                                 const std::string& arch = "x86_64", int quantity = 10,
                                 int consumed = 0);
    static web::json::value product(const std::string& productId, const std::string& productName,
                                    const std::string& grade = "gold",
                                    const std::string& arch = "x86_64");

    // The names of the entries of a directory.
    static std::set<std::string> filesIn(const std::string& dir);

    // Requests the server received, as "METHOD path" (path without prefix).
    std::vector<std::string> requestLines();

    // Every captured syslog line that is a system event.
    static std::vector<std::string> eventLines();

    ms::test::TestServer server;
};
