// Export of the installed products and the host's description through the
// exported function, read back with tar as another tool would.
#include "archive_fixture.h"

#include "morvek-subscription/morvek_subscription.h"
#include "support/interpose/path_hooks.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ExportTest : public ArchiveFixture {
protected:
    void installProducts(const std::vector<std::string>& ids)
    {
        for (const auto& id : ids)
            ASSERT_TRUE(ms::test::makeProductCert(id, "MLserver std " + id, "12", "x86_64",
                                                  PRODUCT_DIR + "/" + id + ".pem"));
    }

    static std::vector<std::string> listing(const std::string& archive)
    {
        std::string output;
        EXPECT_EQ(ms::test::runCommand("tar -tzPf " + archive, &output), 0) << output;
        std::vector<std::string> names;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            names.push_back(line);
        return names;
    }

    static std::string member(const std::string& archive, const std::string& name)
    {
        std::string output;
        EXPECT_EQ(ms::test::runCommand("tar -xzPOf " + archive + " " + name, &output), 0) << output;
        return output;
    }

    static std::string machine()
    {
        struct utsname name {};
        uname(&name);
        return name.machine;
    }

    static std::vector<std::string> productIds(const web::json::value& data)
    {
        std::vector<std::string> ids;
        for (const auto& product : data.at("installedProducts").as_array())
            ids.push_back(product.at("productId").as_string());
        return ids;
    }
};

} // namespace

TEST_F(ExportTest, AllInstalledProductsThenTheHostsDescription)
{
    installProducts({"200", "100"});
    const std::string archive = m_work + "/export.tar.gz";

    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));

    // Products in id order under their absolute names, the description last.
    EXPECT_EQ(listing(archive), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", PRODUCT_DIR + "/200.pem",
                                                          "data.json"}));
    for (const std::string id : {"100", "200"})
        EXPECT_EQ(member(archive, PRODUCT_DIR + "/" + id + ".pem"), ms::test::readText(PRODUCT_DIR + "/" + id + ".pem"));

    const auto data = web::json::value::parse(member(archive, "data.json"));
    EXPECT_EQ(data.at("type").as_string(), "system");
    EXPECT_EQ(data.at("name").as_string(), "ms-sandbox.test");
    EXPECT_EQ(data.at("arch").as_string(), machine());
    std::vector<std::string> ids = productIds(data);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"100", "200"}));

    EXPECT_EQ(modeOf(archive), 0644u);
    EXPECT_NE(logged().find("System information has been exported"), std::string::npos);
    EXPECT_NE(eventLine("export", "System information has been exported"), "");
}

TEST_F(ExportTest, OnlyTheAskedProductsThatAreInstalled)
{
    installProducts({"100", "200"});
    // The path ends at its first NUL, as the file system would read it.
    const std::string archive = m_work + "/some.tar.gz";
    ASSERT_TRUE(MorvekSubscription::exportData(archive + std::string("\0.ignored", 9), {"999", "100"}));

    EXPECT_EQ(listing(archive), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
    EXPECT_EQ(productIds(web::json::value::parse(member(archive, "data.json"))), std::vector<std::string>{"100"});
    EXPECT_NE(logged().find("WARNING Product id 999 could not be found"), std::string::npos) << logged();
}

// A product installed from the operating system's directory is looked for
// in the product directory; what stands at its name there and is no file
// is passed over like a missing file, neither read nor waited on.
TEST_F(ExportTest, WhatIsNoFileAtAProductsNameIsPassedOver)
{
    installProducts({"100"});
    const std::string osDir = "/usr/share/morvek-subscription/product-os";
    fs::create_directories(osDir);
    ASSERT_TRUE(ms::test::makeProductCert("300", "MLserver os 300", "12", "x86_64", osDir + "/300.pem"));
    const std::string at = PRODUCT_DIR + "/300.pem";
    const struct {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"directory", [&] { return fs::create_directory(at); }},
        {"FIFO", [&] { return mkfifo(at.c_str(), 0600) == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove(at, error);
        ASSERT_TRUE(c.make());
        const std::string archive = m_work + "/export.tar.gz";

        ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));

        EXPECT_EQ(listing(archive), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
        std::vector<std::string> ids = productIds(web::json::value::parse(member(archive, "data.json")));
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"100", "300"}));
    }
}

TEST_F(ExportTest, HostWithoutProductsDescribesItselfCompactly)
{
    const std::string archive = m_work + "/empty.tar.gz";
    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));
    EXPECT_EQ(listing(archive), std::vector<std::string>{"data.json"});
    EXPECT_EQ(member(archive, "data.json"),
              R"({"arch":")" + machine() + R"(","installedProducts":[],"name":"ms-sandbox.test","type":"system"})");
}

TEST_F(ExportTest, LinkAtThePathIsReplacedNotFollowed)
{
    installProducts({"100"});
    ms::test::writeText("/etc/precious.conf", "keep me\n");
    const std::string archive = m_work + "/linked.tar.gz";
    fs::create_symlink("/etc/precious.conf", archive);

    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));

    EXPECT_EQ(ms::test::readText("/etc/precious.conf"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(archive));
    EXPECT_EQ(listing(archive).back(), "data.json");
}

struct FailureCase {
    const char* name;
    const char* mountOptions; // tmpfs over the target directory; nullptr: no such directory
    bool fill;                // fill the directory up before the export
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ExportFails : public ExportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExportFails, ReportsFalseAndLeavesNoTruncatedArchive)
{
    const FailureCase& c = GetParam();
    installProducts({"100", "200"});
    const std::string dir = m_work + "/target";
    const std::string archive = dir + "/export.tar.gz";
    if (c.mountOptions) {
        fs::create_directories(dir);
        ASSERT_EQ(ms::test::runCommand(std::string("mount -t tmpfs -o ") + "size=16k ms-target " + dir), 0);
        // An archive from an earlier export, which a failed one must keep.
        ms::test::writeText(archive, "earlier archive\n");
        if (c.fill)
            ms::test::runCommand("dd if=/dev/zero of=" + dir + "/filler bs=1k count=64");
        ASSERT_EQ(ms::test::runCommand(std::string("mount -o remount,") + c.mountOptions + " " + dir), 0);
    }
    const auto before = c.mountOptions ? snapshot(dir) : std::map<std::string, Entry>{};

    EXPECT_FALSE(MorvekSubscription::exportData(archive, {}));

    if (c.mountOptions) {
        EXPECT_EQ(snapshot(dir), before);
        ms::test::runCommand("umount " + dir);
    } else {
        EXPECT_FALSE(fs::exists(dir));
    }
    EXPECT_NE(logged().find("WARNING Cannot open archive " + archive + ": "), std::string::npos) << logged();
    const std::string event = eventLine("export", "Cannot open archive " + archive);
    EXPECT_EQ(event.rfind("<12>", 0), 0u) << event; // user facility, warning
    EXPECT_EQ(logged().find("System information has been exported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Services, ExportFails,
                         ::testing::Values(FailureCase{"NoSuchDirectory", nullptr, false},
                                           FailureCase{"ReadOnlyDirectory", "ro", false},
                                           FailureCase{"FullDirectory", "rw", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands at the export path, as an export may find it.
struct TargetCase {
    const char* name;
    // Makes the entry to export onto, in dir or in the sandbox's own /dev,
    // and gives its path; empty when the machine does not allow it.
    std::string (*make)(const std::string& dir);
    bool replaced; // true: the archive takes its place; false: refused
};

void PrintTo(const TargetCase& c, std::ostream* out)
{
    *out << c.name;
}

// The kind of an entry and of what a link leads to, with device numbers:
// enough to tell that nothing at the path changed.
std::string describe(const std::string& path)
{
    const auto kind = [](const struct stat& info) {
        const char* type = S_ISREG(info.st_mode)    ? "file"
                           : S_ISDIR(info.st_mode)  ? "dir"
                           : S_ISCHR(info.st_mode)  ? "char"
                           : S_ISBLK(info.st_mode)  ? "block"
                           : S_ISFIFO(info.st_mode) ? "fifo"
                           : S_ISSOCK(info.st_mode) ? "socket"
                           : S_ISLNK(info.st_mode)  ? "link"
                                                    : "other";
        std::ostringstream text;
        text << type << " rdev " << info.st_rdev << " inode " << info.st_ino << " mode " << std::oct
             << (info.st_mode & 07777);
        return text.str();
    };
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return "nothing";
    std::string text = kind(info);
    if (S_ISLNK(info.st_mode)) {
        text += " to " + fs::read_symlink(path).string() + ": ";
        text += stat(path.c_str(), &info) == 0 ? kind(info) : "nothing";
    }
    return text;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh node of the null device in the sandbox's own /dev, which a rename
// could replace (the machine's own nodes may be bound there instead).
std::string deviceNode()
{
    const std::string node = "/dev/ms-export-null";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 && errno != EEXIST)
        return {};
    return node;
}

std::string socketAt(const std::string& dir, const std::string& name = "socket")
{
    const std::string path = dir + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return {};
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return made ? path : std::string();
}

std::string linkTo(const std::string& dir, const std::string& target)
{
    if (target.empty())
        return {};
    fs::create_symlink(target, dir + "/link");
    return dir + "/link";
}

const TargetCase TARGETS[] = {
    {"Nothing", [](const std::string& dir) { return dir + "/export.tar.gz"; }, true},
    {"RegularFile",
     [](const std::string& dir) {
         ms::test::writeText(dir + "/export.tar.gz", "earlier archive\n");
         return dir + "/export.tar.gz";
     },
     true},
    {"LinkToRegularFile",
     [](const std::string& dir) {
         ms::test::writeText("/etc/precious.conf", "keep me\n");
         return linkTo(dir, "/etc/precious.conf");
     },
     true},
    {"LinkToNothing", [](const std::string& dir) { return linkTo(dir, "/nonexistent/export.tar.gz"); }, true},
    {"DevNull", [](const std::string&) { return std::string("/dev/null"); }, false},
    {"DeviceNode", [](const std::string&) { return deviceNode(); }, false},
    {"Fifo",
     [](const std::string& dir) { return mkfifo((dir + "/fifo").c_str(), 0600) == 0 ? dir + "/fifo" : ""; },
     false},
    {"Socket", [](const std::string& dir) { return socketAt(dir); }, false},
    {"Directory",
     [](const std::string& dir) {
         fs::create_directory(dir + "/directory");
         return dir + "/directory";
     },
     false},
    {"LinkToDevice", [](const std::string& dir) { return linkTo(dir, deviceNode()); }, false},
    {"LinkToFifo",
     [](const std::string& dir) {
         return mkfifo((dir + "/fifo").c_str(), 0600) == 0 ? linkTo(dir, dir + "/fifo") : "";
     },
     false},
    {"LinkToDirectory", [](const std::string& dir) { return linkTo(dir, dir); }, false},
};

class ExportTarget : public ExportTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ExportTarget, OnlyAFileOrNothingIsReplaced)
{
    const TargetCase& c = GetParam();
    installProducts({"100"});
    const std::string dir = m_work + "/target";
    fs::create_directories(dir);
    const std::string path = c.make(dir);
    if (path.empty())
        GTEST_SKIP() << "the machine does not allow making this entry";
    const std::string parent = fs::path(path).parent_path().string();
    const auto namesBefore = namesIn(parent);
    const std::string before = describe(path);

    const bool exported = MorvekSubscription::exportData(path, {});

    if (c.replaced) {
        EXPECT_TRUE(exported);
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(listing(path), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
        if (fs::exists("/etc/precious.conf")) {
            EXPECT_EQ(ms::test::readText("/etc/precious.conf"), "keep me\n"); // followed by nothing
        }
        EXPECT_NE(eventLine("export", "System information has been exported"), "");
        return;
    }
    EXPECT_FALSE(exported);
    EXPECT_EQ(describe(path), before);
    EXPECT_EQ(namesIn(parent), namesBefore); // no staged file left beside it
    EXPECT_NE(logged().find("WARNING Cannot open archive " + path + ": Not a regular file"), std::string::npos)
        << logged();
    const std::string event = eventLine("export", "Cannot open archive " + path);
    EXPECT_EQ(event.rfind("<12>", 0), 0u) << event; // user facility, warning
    EXPECT_EQ(logged().find("System information has been exported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Services, ExportTarget, ::testing::ValuesIn(TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

// Something that takes the export path while the export runs: between its
// first look at the path and its staging, or at the rename itself.
struct RaceCase {
    const char* name;
    bool fileAtStart;                       // an earlier archive stands at the path when the export starts
    void (*afterTheCheck)(const std::string& path); // while the archive is staged; nullptr: nothing
    void (*atTheRename)(const std::string& path);   // right before the rename; nullptr: nothing
    int renameError;                        // the rename without replacing fails so (the file system cannot)
    const char* refusal;                    // the logged reason; nullptr: exported
};

void PrintTo(const RaceCase& c, std::ostream* out)
{
    *out << c.name;
}

void putFile(const std::string& path)
{
    ms::test::writeText(path, "someone else's\n");
}

void putFifo(const std::string& path)
{
    fs::remove(path);
    mkfifo(path.c_str(), 0600);
}

void putDirectory(const std::string& path)
{
    fs::remove(path);
    fs::create_directory(path);
    putFile(path + "/inside");
}

// A link named "link to fifo" beside path leads to a FIFO, and path is a
// link to that link.
void putLinkToFifo(const std::string& path)
{
    const std::string dir = fs::path(path).parent_path();
    fs::remove(path);
    mkfifo((dir + "/fifo").c_str(), 0600);
    fs::create_symlink("fifo", dir + "/link to fifo");
    fs::create_symlink("link to fifo", path);
}

void putSocket(const std::string& path)
{
    fs::remove(path);
    socketAt(fs::path(path).parent_path().string(), fs::path(path).filename().string());
}

void putDanglingLink(const std::string& path)
{
    fs::remove(path);
    fs::create_symlink("nowhere/export.tar.gz", path);
}

class ExportRace : public ExportTest, public ::testing::WithParamInterface<RaceCase> {
protected:
    void TearDown() override
    {
        ms::test::path_hooks::clear();
        ExportTest::TearDown();
    }
};

TEST_P(ExportRace, NothingThatAppearsMeanwhileIsReplaced)
{
    const RaceCase& c = GetParam();
    installProducts({"100"});
    const std::string dir = m_work + "/target";
    fs::create_directories(dir);
    const std::string path = dir + "/export.tar.gz";
    if (c.fileAtStart)
        ms::test::writeText(path, "earlier archive\n");
    bool acted = false;
    std::string made; // what the last action left at the path
    if (c.afterTheCheck) {
        ms::test::path_hooks::atNextFsync([&] {
            c.afterTheCheck(path);
            made = describe(path);
            acted = true;
        });
    }
    ms::test::path_hooks::atNextRenameat2([&] {
        if (c.atTheRename) {
            c.atTheRename(path);
            made = describe(path);
        }
        acted = true;
        return c.renameError;
    });

    const bool exported = MorvekSubscription::exportData(path, {});

    EXPECT_TRUE(acted);
    // No staged file is left beside the path, whatever happened.
    std::vector<std::string> names{"export.tar.gz"};
    if (c.atTheRename == putLinkToFifo)
        names = {"export.tar.gz", "fifo", "link to fifo"};
    EXPECT_EQ(namesIn(dir), names);
    if (!c.refusal) {
        EXPECT_TRUE(exported);
        EXPECT_EQ(listing(path), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
        EXPECT_NE(eventLine("export", "System information has been exported"), "");
        return;
    }
    EXPECT_FALSE(exported);
    // What appeared is kept as it was made: the same entry, untouched.
    EXPECT_EQ(describe(path), made);
    if (c.atTheRename == putFifo || c.afterTheCheck == putFifo) {
        EXPECT_EQ(describe(path).rfind("fifo ", 0), 0u) << describe(path);
    } else if (c.atTheRename == putDirectory) {
        EXPECT_EQ(describe(path).rfind("dir ", 0), 0u) << describe(path);
    } else if (c.atTheRename == putLinkToFifo) {
        EXPECT_EQ(describe(path).rfind("link ", 0), 0u) << describe(path);
        EXPECT_NE(describe(path).find(" to link to fifo: fifo "), std::string::npos) << describe(path);
    } else if (c.atTheRename == putSocket) {
        EXPECT_EQ(describe(path).rfind("socket ", 0), 0u) << describe(path);
    } else {
        EXPECT_EQ(ms::test::readText(path), "someone else's\n");
    }
    EXPECT_NE(logged().find("WARNING Cannot open archive " + path + ": " + c.refusal), std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("System information has been exported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ExportRace,
    ::testing::Values(
        RaceCase{"FileAfterTheCheck", false, putFile, nullptr, 0, "File exists"},
        RaceCase{"FifoInPlaceOfTheFile", true, putFifo, nullptr, 0, "Not a regular file"},
        RaceCase{"FileRemovedAfterTheCheck", true, [](const std::string& path) { fs::remove(path); }, nullptr, 0,
                 nullptr},
        RaceCase{"FileAtTheRename", false, nullptr, putFile, 0, "File exists"},
        RaceCase{"FifoAtTheRename", false, nullptr, putFifo, 0, "File exists"},
        // Where the file system cannot rename without replacing, a hard link
        // keeps the promise.
        RaceCase{"NoRenameWithoutReplacing", false, nullptr, nullptr, ENOSYS, nullptr},
        RaceCase{"NoRenameWithoutReplacingAndAFileAppears", false, nullptr, putFile, EINVAL, "File exists"},
        // A file stood there at both looks, and something else takes its
        // place right at the rename: only what may be replaced is.
        RaceCase{"FileAtTheRenameOverAFile", true, nullptr, putFile, 0, nullptr},
        RaceCase{"DanglingLinkAtTheRenameOverAFile", true, nullptr, putDanglingLink, 0, nullptr},
        RaceCase{"FifoAtTheRenameOverAFile", true, nullptr, putFifo, 0, "Not a regular file"},
        RaceCase{"DirectoryAtTheRenameOverAFile", true, nullptr, putDirectory, 0, "Not a regular file"},
        RaceCase{"SocketAtTheRenameOverAFile", true, nullptr, putSocket, 0, "Not a regular file"},
        RaceCase{"LinkToAFifoAtTheRenameOverAFile", true, nullptr, putLinkToFifo, 0, "Not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// What one call of the export's last step does when a test takes it over:
// act runs first (nullptr: nothing), then the call fails with error (0: it
// is made).
struct Call {
    void (*act)(const std::string& path);
    int error;
    bool hooked() const { return act != nullptr || error != 0; }
};

// The ways the export still places its archive where the file system, the
// kernel or a system call filter refuses the rename it prefers, and what
// it keeps when something takes the path on the way.
struct FallbackCase {
    const char* name;
    bool fileAtStart;  // an earlier archive stands at the path when the export starts
    Call renameat2;    // the rename without replacing, or the exchange with what stands there
    Call link;         // the hard link in place of the rename without replacing
    Call rename;       // the plain rename: over the claim of the name, or over the earlier archive
    const char* refusal; // the logged reason; nullptr: exported
    const char* left;    // after a refusal: "nothing", or "theirs" for what a call's act put there
};

void PrintTo(const FallbackCase& c, std::ostream* out)
{
    *out << c.name;
}

// Someone else takes the export's claim of the name: removes it and puts a
// file of their own there.
void takeOverTheClaim(const std::string& path)
{
    EXPECT_EQ(describe(path).rfind("file ", 0), 0u) << describe(path);
    EXPECT_EQ(fs::file_size(path), 0u);
    fs::remove(path);
    putFile(path);
}

class ExportFallback : public ExportTest, public ::testing::WithParamInterface<FallbackCase> {
protected:
    void TearDown() override
    {
        ms::test::path_hooks::clear();
        ExportTest::TearDown();
    }
};

TEST_P(ExportFallback, PlacesTheArchiveOrKeepsWhatAppeared)
{
    const FallbackCase& c = GetParam();
    installProducts({"100"});
    const std::string dir = m_work + "/target";
    fs::create_directories(dir);
    const std::string path = dir + "/export.tar.gz";
    if (c.fileAtStart)
        ms::test::writeText(path, "earlier archive\n");

    std::string made; // what the last act left at the path
    int calls = 0;
    const auto hook = [&](const Call& call) {
        return [&, call] {
            ++calls;
            if (call.act) {
                call.act(path);
                made = describe(path);
            }
            return call.error;
        };
    };
    int hooked = 0;
    for (const auto& [call, set] : {std::pair{c.renameat2, &ms::test::path_hooks::atNextRenameat2},
                                    std::pair{c.link, &ms::test::path_hooks::atNextLink},
                                    std::pair{c.rename, &ms::test::path_hooks::atNextRename}}) {
        if (call.hooked()) {
            set(hook(call));
            ++hooked;
        }
    }

    const bool exported = MorvekSubscription::exportData(path, {});

    // Every call the row takes over was reached.
    EXPECT_EQ(calls, hooked);
    if (!c.refusal) {
        EXPECT_TRUE(exported);
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"export.tar.gz"}); // nothing staged or claimed left
        EXPECT_EQ(describe(path).rfind("file ", 0), 0u) << describe(path);
        EXPECT_EQ(modeOf(path), 0644u);
        EXPECT_EQ(listing(path), (std::vector<std::string>{PRODUCT_DIR + "/100.pem", "data.json"}));
        EXPECT_NE(eventLine("export", "System information has been exported"), "");
        return;
    }
    EXPECT_FALSE(exported);
    if (std::string(c.left) == "nothing") {
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{}) << describe(path);
    } else {
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"export.tar.gz"});
        EXPECT_EQ(describe(path), made);
        if (made.rfind("file ", 0) == 0) {
            EXPECT_EQ(ms::test::readText(path), "someone else's\n");
        }
    }
    EXPECT_NE(logged().find("WARNING Cannot open archive " + path + ": " + c.refusal), std::string::npos)
        << logged();
    EXPECT_EQ(logged().find("System information has been exported"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Services, ExportFallback,
    ::testing::Values(
        // No rename without replacing: NFS, 9p or FUSE (EINVAL), an old
        // kernel (ENOSYS) or a system call filter (EPERM). A hard link
        // takes its place, and without hard links an empty claim of the
        // name that the archive is renamed over.
        FallbackCase{"FilterRefusesRenameat2", false, {nullptr, EPERM}, {}, {}, nullptr, nullptr},
        FallbackCase{"NoRenameWithoutReplacingNorLinks", false, {nullptr, EINVAL}, {nullptr, EPERM}, {}, nullptr,
                     nullptr},
        FallbackCase{"FilterRefusesRenameat2AndLinks", false, {nullptr, EPERM}, {nullptr, EPERM}, {}, nullptr,
                     nullptr},
        FallbackCase{"NoRenameat2AndTooManyLinks", false, {nullptr, ENOSYS}, {nullptr, EMLINK}, {}, nullptr, nullptr},
        // What appears before the claim is kept.
        FallbackCase{"FileAppearsBeforeTheClaim", false, {nullptr, EINVAL}, {putFile, EPERM}, {}, "File exists",
                     "theirs"},
        FallbackCase{"FifoAppearsBeforeTheClaim", false, {nullptr, EINVAL}, {putFifo, EPERM}, {}, "File exists",
                     "theirs"},
        FallbackCase{"DanglingLinkAppearsBeforeTheClaim", false, {nullptr, EINVAL}, {putDanglingLink, EPERM}, {},
                     "File exists", "theirs"},
        // A claim the archive did not replace is removed again, but only
        // while it is still the export's own empty file.
        FallbackCase{"RenameOverTheClaimFails", false, {nullptr, EINVAL}, {nullptr, EPERM}, {nullptr, EIO},
                     "Input/output error", "nothing"},
        FallbackCase{"ClaimTakenOverAndTheRenameFails", false, {nullptr, EINVAL}, {nullptr, EPERM},
                     {takeOverTheClaim, EIO}, "Input/output error", "theirs"},
        // No exchange of two names: the plain rename replaces the file,
        // and still never a directory.
        FallbackCase{"NoExchange", true, {nullptr, EINVAL}, {}, {}, nullptr, nullptr},
        FallbackCase{"FilterRefusesTheExchange", true, {nullptr, EPERM}, {}, {}, nullptr, nullptr},
        FallbackCase{"NoExchangeAndADirectoryAtTheRename", true, {putDirectory, EINVAL}, {}, {}, "Is a directory",
                     "theirs"},
        // The earlier archive removed right before the exchange: nothing
        // stands there, and nothing that appears is replaced.
        FallbackCase{"FileRemovedAtTheExchange", true, {[](const std::string& path) { fs::remove(path); }, 0}, {},
                     {}, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A product id is certificate content: it names the product's file in the
// product directory and never leads out of it, so no other file (such as a
// private key) lands in the world-readable archive. (The products are
// read once per process, so all cases are installed together.)
TEST_F(ExportTest, ProductIdNeverLeadsOutOfTheProductDirectory)
{
    const struct {
        std::string id;
        std::string file;
    } cases[] = {
        {"../../../../etc/pki/consumer/key", CONSUMER_DIR + "/key.pem"},
        {std::string("../../../../etc/secret.conf\0", 28), "/etc/secret.conf"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ms::test::writeText(cases[i].file, "TOP-SECRET\n");
        ASSERT_TRUE(ms::test::makeProductCert(cases[i].id, "crafted", "1", "x86_64",
                                              PRODUCT_DIR + "/crafted" + std::to_string(i) + ".pem"));
    }
    const std::string archive = m_work + "/export.tar.gz";
    ASSERT_TRUE(MorvekSubscription::exportData(archive, {}));
    for (const auto& name : listing(archive))
        EXPECT_EQ(member(archive, name).find("TOP-SECRET"), std::string::npos) << name;
}
