#include "pki_fixture.h"

#include "pki/pki_utils.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Leftover hidden temporaries of an interrupted or failed write.
int hiddenFiles(const std::string& dir)
{
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind(".", 0) == 0)
            ++count;
    return count;
}

} // namespace

TEST_F(PkiTest, WriteCertIsAtomicAndKeepsKeysPrivate)
{
    const mode_t oldMask = umask(0); // modes must not depend on the umask
    const std::string key = ms::test::readText(ms::test::clientKeyFile());
    const std::string cert = ms::test::readText(ms::test::clientCertFile());
    const std::string outside = dir() + "/outside.txt";
    ms::test::writeText(outside, "untouched");

    struct Case {
        const char* name;
        std::string path;
        std::string content;
        std::optional<mode_t> mode; // explicit mode for the three-argument form
        std::function<void(const std::string&)> prepare;
        bool ok;
        mode_t expectedMode;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"key into missing directories", dir() + "/a/b/c/key.pem", key, std::nullopt, nullptr,
         true, 0600, "Certificate successfully written to"},
        {"certificate", dir() + "/cert.pem", cert, std::nullopt, nullptr, true, 0644,
         "Certificate successfully written to"},
        {"key over a world-readable file", dir() + "/old-key.pem", key, std::nullopt,
         [](auto& p) {
             ms::test::writeText(p, "old");
             chmod(p.c_str(), 0666);
         },
         true, 0600, nullptr},
        {"explicit mode", dir() + "/plain.pem", "text", mode_t(0600), nullptr, true, 0600, nullptr},
        {"symbolic link at the target is replaced, not followed", dir() + "/link.pem", cert,
         std::nullopt, [&](auto& p) { fs::create_symlink(outside, p); }, true, 0644, nullptr},
        {"directory in place of the file", dir() + "/isdir.pem", cert, std::nullopt,
         [](auto& p) {
             fs::create_directory(p);
             ms::test::writeText(p + "/keep", "keep");
         },
         false, 0, "Failed to write certificate to file"},
        {"parent is a regular file", dir() + "/outside.txt/cert.pem", cert, std::nullopt,
         nullptr, false, 0, "Failed to write certificate to file"},
        {"no directory part", "bare-name.pem", cert, std::nullopt, nullptr, false, 0,
         "Failed to create directory"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare(c.path);
        const auto before = logLines().size();
        const bool ok = c.mode ? pki::writeCert(c.content, c.path, *c.mode)
                               : pki::writeCert(c.content, c.path);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(ms::test::readText(c.path), c.content);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.path)));
            EXPECT_EQ(modeOf(c.path), c.expectedMode);
        }
        if (c.log) {
            const auto lines = logLines();
            ASSERT_GT(lines.size(), before);
            EXPECT_NE(lines.back().find(c.log), std::string::npos) << lines.back();
            // The directory failure names the (empty) parent, the others the file.
            if (c.ok || std::string(c.log) != "Failed to create directory") {
                EXPECT_NE(lines.back().find(c.path), std::string::npos) << lines.back();
            }
        }
        EXPECT_EQ(hiddenFiles(dir()), 0);
    }
    EXPECT_EQ(ms::test::readText(outside), "untouched");
    EXPECT_EQ(ms::test::readText(dir() + "/isdir.pem/keep"), "keep");
    EXPECT_FALSE(fs::exists("bare-name.pem"));
    umask(oldMask);
}

// A host program that cleared its umask (or set 002) gets no directory
// that others may write to: anyone could then swap the certificates that
// the library and apt read there.
TEST_F(PkiTest, DirectoriesMadeForACertificateAreWritableByTheOwnerAlone)
{
    const std::string cert = ms::test::readText(ms::test::clientCertFile());
    for (const mode_t mask : {mode_t(0), mode_t(002), mode_t(022)}) {
        const std::string top = dir() + "/made-" + std::to_string(mask);
        const mode_t oldMask = umask(mask);
        const bool written = pki::writeCert(cert, top + "/intermediate/intermediate-chain.pem");
        umask(oldMask);
        ASSERT_TRUE(written);
        for (const std::string& made : {top, top + "/intermediate"})
            EXPECT_EQ(modeOf(made) & 022, 0u) << made << " under umask " << mask;
    }
}

TEST_F(PkiTest, FormatAndParseStringHelpers)
{
    EXPECT_EQ(pki::format("a\\nb\\\\nc\\"), "a\nb\\\nc\\");
    const auto attributes = pki::parseString("CN=abc, O=Org With Blanks,noequals,O=last,X= a=b ");
    EXPECT_EQ(attributes.at("CN"), "abc");
    EXPECT_EQ(attributes.at("O"), "last");
    EXPECT_EQ(attributes.at("X"), "a=b");
    EXPECT_EQ(attributes.count("noequals"), 0u);
    EXPECT_EQ(pki::X509NameToString(nullptr), "");
    EXPECT_EQ(pki::ASN1TimeToString(nullptr), "");
    EXPECT_EQ(pki::ASN1TimeToCTime(nullptr), 0);
}
