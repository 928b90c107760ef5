#pragma once

#include "status_dirs.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// A host and its subscription server for the scenarios that change the
// host's relation to the server: a running test server that the
// configuration points at (trusted through the test CA file only), the
// library's directories fresh in the sandbox, syslog on so that system
// events can be read back, and a log file.
inline const std::string INTERMEDIATE_DIR = "/etc/pki/intermediate";
inline const std::string REPO_DIR = "/etc/pki/repo";
inline const std::string SOURCES_FILE = "/etc/apt/sources.list.d/morvek-subscription.list";
inline const std::string DROP_IN_FILE = "/etc/apt/apt.conf.d/99-morvek-subscription.conf";

class HostScenario : public StatusDirs {
protected:
    static constexpr const char* USER = "admin";
    static constexpr const char* PASSWORD = "s3cret pass";
    static constexpr const char* OWNER = "org1";
    static constexpr const char* UUID = "3f1e2d4c-5b6a-4789-8a9b-0c1d2e3f4a5b";
    static constexpr const char* PREFIX = "/api/integrations/candlepin/gateway";

    void SetUp() override;
    void TearDown() override;

    // What a registration leaves on the host: the consumer identity (known
    // to the server), an entitlement, the intermediate chain, repository
    // certificates, the sources file and a drop-in entry; beside them the
    // unrelated files listed by unrelatedFiles().
    void placeRegisteredHost();
    static std::vector<std::string> registrationFiles();
    static std::vector<std::string> unrelatedFiles();

    // What changes of a process that is gone left in the directories that
    // unregistration and clearing empty, each file holding a key: staged
    // files and backups (also under the names of an older version) and a
    // record that leads to one of the backups.
    static void placeLeftovers();
    // The hidden entries of those directories.
    static std::vector<std::string> hiddenEntries();
    // Hidden files there that are not the library's.
    static std::vector<std::string> foreignHiddenFiles();

    // The drop-in as it reads with no repository in it.
    static std::string emptyDropIn();

    // Remounts a directory read-only for the rest of the case.
    static void makeReadOnly(const std::string& dir);

    // The system events with this "action" that syslog received so far
    // (every line logged before the call has arrived when it returns).
    static std::vector<std::string> events(const std::string& action);

    // The log file's text.
    std::string logText() const;

    ms::test::TestServer server;
    std::string logFile;
};

::testing::AssertionResult pathExists(const std::string& path);

// Names of a copy of the identity left beside it in the consumer directory
// (the consumer store takes any file whose stem is "cert" or "key").
struct IdentityCopyNames {
    const char* cert;
    const char* key;
};

inline void PrintTo(const IdentityCopyNames& names, std::ostream* out)
{
    *out << names.cert;
}
