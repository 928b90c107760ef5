#pragma once

#include "support/sandbox.h"
#include "support/test_pki.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// The certificate directories of the host under test (fresh tmpfs in the
// sandbox), a log file to read back and syslog switched on for the events.
inline const std::string CONSUMER_DIR = "/etc/pki/consumer";
inline const std::string ENTITLEMENT_DIR = "/etc/pki/entitlement";
inline const std::string INTERMEDIATE_DIR = "/etc/pki/intermediate";
inline const std::string PRODUCT_DIR = "/usr/share/morvek-subscription/product";

class ArchiveFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string logged() const { return ms::test::readText(m_log); }

    // A gzip tar made exactly from spec (see make_archive.py).
    std::string makeArchive(const web::json::value& spec, const std::string& name = "import.tar.gz");

    // Type, mode, owner and content of every entry below dir.
    struct Entry {
        std::string type;
        mode_t mode;
        uid_t uid;
        std::string content;
        bool operator==(const Entry& other) const;
    };
    static std::map<std::string, Entry> snapshot(const std::string& dir);

    static mode_t modeOf(const std::string& path);


    std::string m_work;
    std::string m_log;
};

// The syslog line of a system event of that action whose text holds text
// (waiting a little for it); empty when none came.
std::string eventLine(const std::string& action, const std::string& text);

// One archive entry of make_archive.py.
web::json::value fileEntry(const std::string& name, const std::string& source, int mode = 0644);
web::json::value textEntry(const std::string& name, const std::string& text, int mode = 0644);
web::json::value linkEntry(const std::string& name, const std::string& type, const std::string& target);
web::json::value specialEntry(const std::string& name, const std::string& type);
web::json::value entries(const std::vector<web::json::value>& list);
