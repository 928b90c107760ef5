// The repository client certificate: fetched as an archive with the
// consumer certificate, installed for apt, and never lost to a failed or
// hostile download.
#include "repo_fixture.h"

#include "foundation/config.h"
#include "foundation/singleton.h"
#include "morvek-subscription/interface_candidates.h"
#include "support/faulty_dir.h"
#include "support/forked.h"
#include "support/interpose/swap_after_read.h"
#include "support/peak_memory.h"
#include "support/sandbox.h"
#include "support/test_pki.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ms::test::ArchiveEntry;

namespace {

// Builds an archive entry for a regular file with the given text. The mode defaults to -1, the
// same value other() and filled() pass, and the mode checks below show that the installed mode
// does not follow the archive's.
ArchiveEntry file(const std::string& name, const std::string& text, int mode = -1)
{
    return {name, "file", text, "", mode};
}

// Builds a non-file entry, such as the "dir", "symlink", "hardlink" or "fifo" entries used below,
// with no content. The target is the link destination for the link types and stays empty
// otherwise.
ArchiveEntry other(const std::string& type, const std::string& name, const std::string& target = "")
{
    return {name, type, "", target, -1};
}

// A file of size bytes that the server compresses to almost nothing.
ArchiveEntry filled(const std::string& name, std::size_t size)
{
    // The content stays empty and the size is set on its own, so a multi-megabyte file never
    // exists as a string in the test.
    ArchiveEntry entry{name, "file", "", "", -1};
    entry.size = size;
    return entry;
}


// What a path holds after an install: its content, its permission bits without the file type, its
// owner and its group. All-default values stand for a path that held no regular file.
struct Installed {
    std::string content;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

Installed installed(const std::string& path)
{
    // Uses lstat rather than stat, so a symbolic link left at the path counts as not installed
    // instead of being followed to its target.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // The 07777 mask drops the file-type bits, so a regular file with rw-r--r-- compares equal to
    // 0644u.
    return {ms::test::readText(path), info.st_mode & 07777, info.st_uid, info.st_gid};
}

// Counts occurrences, overlapping ones included, because each search resumes one character after
// the last hit. For example, needle "aa" in "aaa" is found at 0 and at 1, which gives 2.
size_t count(const std::string& text, const std::string& needle)
{
    size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

// Adds the ids of apt's download user _apt and of the group nogroup. Every installed certificate
// and key must carry these as owner and group.
class RepoCertificates : public RepoFixture {
protected:
    void SetUp() override
    {
        RepoFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so this override
        // has to stop by itself before it looks up users.
        if (IsSkipped() || HasFatalFailure())
            return;
        const passwd* apt = getpwnam("_apt");
        const group* nogroup = getgrnam("nogroup");
        // This check is fatal because every ownership check below would otherwise compare against
        // uid 0.
        ASSERT_NE(apt, nullptr) << "apt's download user _apt is missing";
        ASSERT_NE(nogroup, nullptr);
        m_aptUid = apt->pw_uid;
        m_nogroupGid = nogroup->gr_gid;
    }

    // Certificates a host already uses, and a file outside the directory
    // that a hostile archive might aim at.
    void installOldCertificates()
    {
        // Lays the old pair a host already has under the repository directory, with a private key.
        // The refusal tests compare against exactly these names and texts.
        ms::test::writeText(std::string(REPO_DIR) + "/repo.crt", "OLD CERT");
        ms::test::writeText(std::string(REPO_DIR) + "/repo.key", "OLD KEY");
        ASSERT_EQ(chmod((std::string(REPO_DIR) + "/repo.key").c_str(), 0600), 0);
        // Its text stays "VICTIM" only if no link or escaping name from an archive was written
        // through.
        ms::test::writeText(VICTIM, "VICTIM");
    }

    void expectOldCertificatesKept()
    {
        // The exact set of names also shows that no new or half-written file was left beside the
        // old pair.
        EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"repo.crt", "repo.key"}));
        EXPECT_EQ(ms::test::readText(std::string(REPO_DIR) + "/repo.crt"), "OLD CERT");
        EXPECT_EQ(ms::test::readText(std::string(REPO_DIR) + "/repo.key"), "OLD KEY");
        EXPECT_EQ(ms::test::readText(VICTIM), "VICTIM");
    }

    static constexpr const char* VICTIM = "/etc/pki/victim";
    uid_t m_aptUid = 0;
    gid_t m_nogroupGid = 0;
};

// Only top-level names ending in lower-case .crt or .key are taken. readme.txt, b.PEM, the folder
// sub and sub/c.crt are all absent afterwards.
TEST_F(RepoCertificates, InstallsTheArchivesTopLevelCertificateAndKeyForApt)
{
    // The archive's own modes are not what apt gets: keys stay private.
    ASSERT_TRUE(server.setRepoArchiveEntries(
        OWNER, {file("a.crt", "CERT A", 0600), file("a.key", "KEY A", 0666), file("readme.txt", "read me"),
                file("b.PEM", "upper-case extension"), other("dir", "sub"), file("sub/c.crt", "in a folder")}));
    // Lists the temporary directory before the call. An equal listing afterwards shows that the
    // library removed its working directory.
    const auto tempBefore = tempEntries();

    const auto status = InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(status.message, "");
    EXPECT_TRUE(status.repos.empty());
    EXPECT_TRUE(status.details.empty());
    EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"a.crt", "a.key"}));
    const auto cert = installed(std::string(REPO_DIR) + "/a.crt");
    const auto key = installed(std::string(REPO_DIR) + "/a.key");
    EXPECT_EQ(cert.content, "CERT A");
    // The archive gave the certificate 0600 and the key 0666. The installed 0644 and 0600 are set
    // by the library, not copied from the archive.
    EXPECT_EQ(cert.mode, 0644u);
    EXPECT_EQ(key.content, "KEY A");
    EXPECT_EQ(key.mode, 0600u);
    for (const auto& file : {cert, key}) {
        EXPECT_EQ(file.uid, m_aptUid);
        EXPECT_EQ(file.gid, m_nogroupGid);
    }
    // The log has one success line per installed file: two files give exactly 2.
    EXPECT_EQ(count(logged(), "Certificate successfully written to"), 2u) << logged();
    EXPECT_EQ(tempEntries(), tempBefore) << "a temporary directory was left behind";

    // Asked for with the consumer certificate, for the consumer's organization.
    const auto request = lastRequest();
    EXPECT_EQ(request.path, "/api/integrations/candlepin/gateway/repositories-certificate/");
    EXPECT_EQ(request.query, "owner=org1");
    // The client name on the connection equals the consumer UUID, so the download used the
    // consumer certificate.
    EXPECT_EQ(request.clientCN, UUID);

    const auto repoService = service();
    // A fresh service finds the newly installed names, so the paths given to apt follow the
    // install.
    EXPECT_EQ(repoService.getCertPath(), std::string(REPO_DIR) + "/a.crt");
    EXPECT_EQ(repoService.getKeyPath(), std::string(REPO_DIR) + "/a.key");
}

TEST_F(RepoCertificates, ReplacesFilesOfTheSameNameAndKeepsTheRest)
{
    installOldCertificates();
    ms::test::writeText(std::string(REPO_DIR) + "/other.pem", "OTHER");
    // A link planted where the key goes is replaced, never written through.
    ASSERT_EQ(unlink((std::string(REPO_DIR) + "/repo.key").c_str()), 0);
    ASSERT_EQ(symlink(VICTIM, (std::string(REPO_DIR) + "/repo.key").c_str()), 0);

    const auto status = InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(status.code, 0) << status.message;
    // other.pem stays: only the names the archive brings are replaced.
    EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"repo.crt", "repo.key", "other.pem"}));
    // No archive is set here, so the server's default one is served. Its repo.crt and repo.key
    // hold the test client certificate and key.
    EXPECT_EQ(installed(std::string(REPO_DIR) + "/repo.crt").content,
              ms::test::readText(ms::test::clientCertFile()));
    const auto key = installed(std::string(REPO_DIR) + "/repo.key");
    EXPECT_EQ(key.content, ms::test::readText(ms::test::clientKeyFile()));
    EXPECT_EQ(key.mode, 0600u);
    EXPECT_EQ(key.uid, m_aptUid);
    EXPECT_EQ(ms::test::readText(std::string(REPO_DIR) + "/other.pem"), "OTHER");
    EXPECT_EQ(ms::test::readText(VICTIM), "VICTIM");
}

struct HostileCase {
    const char* name;
    std::vector<ArchiveEntry> entries;
};

// Each archive starts with a harmless certificate, so that a refusal in the
// middle of unpacking shows that nothing at all is installed.
TEST_F(RepoCertificates, HostileArchiveIsRefusedAndTheInstalledCertificatesStay)
{
    installOldCertificates();
    const ArchiveEntry harmless = file("aaa.crt", "NEW CERT");
    // Each case pairs the harmless first entry with one that would place a file outside the
    // directory, or install a non-regular file, if it were unpacked as given.
    const std::vector<HostileCase> cases = {
        {"symbolic link to a file outside", {harmless, other("symlink", "repo.key", VICTIM)}},
        {"symbolic link named like the directory",
         {harmless, other("symlink", "sub", REPO_DIR), file("sub/repo.crt", "THROUGH LINK")}},
        {"hard link to a file outside", {harmless, other("hardlink", "repo.crt", VICTIM)}},
        {"dot-dot name", {harmless, file("../repo.crt", "ESCAPED")}},
        {"dot-dot inside a name", {harmless, file("x/../../victim", "ESCAPED")}},
        {"absolute name", {harmless, file("/etc/pki/repo/repo.crt", "ABSOLUTE")}},
        {"named pipe", {harmless, other("fifo", "repo.key")}},
    };
    // The old pair is laid down only once, so each case relies on every earlier refusal having
    // kept it intact.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, c.entries));
        const auto tempBefore = tempEntries();

        const auto status = InterfaceCandidates::reposGetCertificate();

        EXPECT_EQ(status.code, 1);
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with "Cannot extract ".
        EXPECT_EQ(status.message.rfind("Cannot extract ", 0), 0u) << status.message;
        expectOldCertificatesKept();
        // No repo.crt may appear in /etc/pki either, which is the folder the absolute-name case's
        // target lies under.
        EXPECT_FALSE(fs::exists("/etc/pki/repo.crt"));
        EXPECT_EQ(tempEntries(), tempBefore) << "a temporary directory was left behind";
    }
}

TEST_F(RepoCertificates, FailedDownloadReportsTheReasonAndKeepsTheInstalledCertificates)
{
    installOldCertificates();
    struct Case {
        const char* name;
        ms::test::Misbehaviour rule;
        std::string message; // expected message; empty: any non-empty text
    };
    ms::test::Misbehaviour notFound;
    notFound.status = 404;
    notFound.body = R"({"displayMessage": "Owner org1 has no repositories"})";
    ms::test::Misbehaviour noAnswer;
    noAnswer.mode = ms::test::Misbehaviour::Mode::Close;
    ms::test::Misbehaviour truncated;
    truncated.mode = ms::test::Misbehaviour::Mode::Truncated;
    ms::test::Misbehaviour notAnArchive;
    notAnArchive.mode = ms::test::Misbehaviour::Mode::Raw;
    notAnArchive.body = "this is not an archive";
    notAnArchive.contentType = "application/gzip";
    const std::vector<Case> cases = {
        {"not found", notFound, "Server response: Owner org1 has no repositories"},
        {"no answer", noAnswer, ""},
        {"cut off body", truncated, ""},
        {"not an archive", notAnArchive, ""},
    };
    // Each case is copied so that its rule can take the path before it is handed to the server.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Limits the misbehaviour to the certificate archive request.
        c.rule.path = "repositories-certificate";
        // Clears the previous case's rule first, so only one misbehaviour is active at a time.
        ASSERT_TRUE(server.clearMisbehaviour());
        ASSERT_TRUE(server.misbehave(c.rule));
        const auto tempBefore = tempEntries();

        const auto status = InterfaceCandidates::reposGetCertificate();

        EXPECT_EQ(status.code, 1);
        // For failures that carry no server text, only a non-empty message is required.
        if (c.message.empty())
            EXPECT_FALSE(status.message.empty());
        else
            EXPECT_EQ(status.message, c.message);
        // Whatever message the caller gets must also have been logged.
        EXPECT_NE(logged().find(status.message), std::string::npos) << logged();
        expectOldCertificatesKept();
        EXPECT_EQ(tempEntries(), tempBefore);
    }
}

TEST_F(RepoCertificates, NoTemporaryDirectoryIsAFailure)
{
    installOldCertificates();
    // Creates a fresh folder and mounts a read-only tmpfs on it, so nothing can be created inside.
    const std::string readOnly = ms::test::makeTempDir("read-only");
    ASSERT_EQ(ms::test::runCommand("mount -t tmpfs -o ro,mode=0755 ms-ro " + readOnly), 0);
    const std::string tmp = std::getenv("TMPDIR");
    // Points TMPDIR at the read-only mount, so that creating the library's temporary directory
    // fails.
    setenv("TMPDIR", readOnly.c_str(), 1);

    const auto status = InterfaceCandidates::reposGetCertificate();

    // Restores TMPDIR straight after the call, so later code in the process uses the real
    // temporary directory.
    setenv("TMPDIR", tmp.c_str(), 1);
    EXPECT_EQ(status.code, 1);
    // The message names the path it tried, a child of TMPDIR, so it begins with the read-only
    // folder and a slash.
    EXPECT_EQ(status.message.rfind("Cannot create temporary directory " + readOnly + "/", 0), 0u)
        << status.message;
    EXPECT_NE(logged().find(status.message), std::string::npos) << logged();
    expectOldCertificatesKept();
}

// A host that never had repository certificates gets the directory.
TEST_F(RepoCertificates, MissingCertificateDirectoryIsCreated)
{
    ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, {file("a.crt", "CERT A"), file("a.key", "KEY A")}));
    // The directory is removed after the archive is set, so the library has to create it before
    // installing.
    fs::remove_all(REPO_DIR);

    const auto status = InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(status.code, 0) << status.message;
    EXPECT_EQ(filesIn(REPO_DIR), (std::set<std::string>{"a.crt", "a.key"}));
    EXPECT_EQ(service().getCertPath(), std::string(REPO_DIR) + "/a.crt");
    EXPECT_EQ(service().getKeyPath(), std::string(REPO_DIR) + "/a.key");
}

// apt's https method reads the key and certificate as _apt: a directory
// the library makes for them must let _apt through whatever umask the
// host program runs with (a hardened unit's 027 or 077 included).
TEST_F(RepoCertificates, AMissingCertificateDirectoryIsMadeReachableForAptWhateverTheUmask)
{
    ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, {file("a.crt", "CERT A"), file("a.key", "KEY A")}));
    // Under 027 or 077, a directory created with the umask applied would give others no search
    // right. The forked check shows that _apt still reaches both files.
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::remove_all(REPO_DIR);
        // Changes the umask only around the call and restores it before any assertion can end the
        // test.
        const mode_t oldMask = umask(mask);
        const auto status = InterfaceCandidates::reposGetCertificate();
        umask(oldMask);
        ASSERT_EQ(status.code, 0) << status.message;
        const uid_t apt = m_aptUid;
        const gid_t nogroup = m_nogroupGid;
        // The child switches from root to _apt:nogroup and opens both files. It returns 2 if the
        // switch fails, 1 if a file cannot be opened, and 0 when both open.
        EXPECT_EQ(ms::test::runForked([apt, nogroup] {
                      // Drops the supplementary groups and the group id before the user id,
                      // because a process that is no longer root may not change them.
                      if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
                          ::setresuid(apt, apt, apt) != 0)
                          return 2;
                      for (const char* name : {"/a.crt", "/a.key"}) {
                          const int fd = ::open((std::string(REPO_DIR) + name).c_str(), O_RDONLY);
                          if (fd < 0)
                              return 1;
                          ::close(fd);
                      }
                      return 0;
                  }),
                  0);
    }
}

// A certificate that could not be installed fails the download instead of
// leaving apt with the old one behind an answer of success.
TEST_F(RepoCertificates, CertificateThatCannotBeWrittenIsAFailure)
{
    installOldCertificates();
    ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, {file("repo.crt", "NEW CERT"), file("repo.key", "NEW KEY")}));
    // Bind-mounts the directory onto itself and then remounts it read-only. The bind alone does
    // not make the mount read-only; the remount does.
    ASSERT_EQ(ms::test::runCommand(std::string("mount --bind -o ro ") + REPO_DIR + " " + REPO_DIR), 0);
    ASSERT_EQ(ms::test::runCommand(std::string("mount -o remount,bind,ro ") + REPO_DIR), 0);

    const auto status = InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(status.code, 1);
    // The message begins with the target that failed, either repo.crt or repo.key in the
    // directory.
    EXPECT_EQ(status.message.rfind(std::string("Cannot write ") + REPO_DIR + "/repo.", 0), 0u) << status.message;
    expectOldCertificatesKept();
}

// Whether a file is private follows what it holds, whatever its name: a
// client.pem with the certificate and its key is a key file.
TEST_F(RepoCertificates, ModeFollowsWhatAFileHolds)
{
    const std::string cert = ms::test::readText(ms::test::clientCertFile());
    const std::string key = ms::test::readText(ms::test::clientKeyFile());
    // Checks that the test key carries the PEM private-key marker, so the files below really
    // differ in what they hold.
    ASSERT_NE(key.find("PRIVATE KEY-----"), std::string::npos);
    ASSERT_TRUE(server.setRepoArchiveEntries(
        OWNER, {file("client.pem", cert + key, 0644), file("ca.crt", cert, 0600), file("client.key", key, 0644)}));

    const auto status = InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(status.code, 0) << status.message;
    // The archive gave the opposite modes: client.pem (certificate plus key) came as 0644 and must
    // be 0600, and ca.crt came as 0600 and must be 0644.
    const std::map<std::string, std::pair<std::string, mode_t>> expected = {
        {"client.pem", {cert + key, 0600}}, {"ca.crt", {cert, 0644}}, {"client.key", {key, 0600}}};
    EXPECT_EQ(filesIn(REPO_DIR).size(), expected.size());
    for (const auto& [name, want] : expected) {
        const auto got = installed(std::string(REPO_DIR) + "/" + name);
        EXPECT_EQ(got.content, want.first) << name;
        EXPECT_EQ(got.mode, want.second) << name;
        EXPECT_EQ(got.uid, m_aptUid) << name;
        EXPECT_EQ(got.gid, m_nogroupGid) << name;
    }
}

// What is judged is what is installed: a file that another takes the path
// of right after it was read (for its mode) is installed as it was read,
// with the mode chosen for it, never as the file that came in its place.
TEST_F(RepoCertificates, WhatIsJudgedIsWhatIsInstalled)
{
    const std::string cert = ms::test::readText(ms::test::clientCertFile());
    const std::string key = ms::test::readText(ms::test::clientKeyFile());
    struct Case {
        const char* name;
        std::string swapped;  // the file whose path another takes
        std::string content;  // what the archive holds there
        std::string intruder; // what takes its path
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"a certificate, swapped for a key", "client.crt", cert, key, 0644},
        {"a key, swapped for another", "client.key", key, cert + key, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A swap to identical bytes could not tell the two outcomes apart, so each case is checked
        // for a real difference.
        ASSERT_NE(c.intruder, c.content) << "the swap would change nothing";
        ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, {file("client.crt", cert), file("client.key", key)}));
        // Arms the interposer: once the named file under the temporary directory has been read,
        // its path is taken by a file holding the intruder text.
        ms::test::swap_after_read::arm(fs::temp_directory_path().string(), c.swapped, c.intruder);

        const auto status = InterfaceCandidates::reposGetCertificate();

        // disarm returns how many swaps happened. A value of 1 shows that the replacement really
        // took place during the call.
        ASSERT_EQ(ms::test::swap_after_read::disarm(), 1) << "the file was never swapped";
        EXPECT_EQ(status.code, 0) << status.message;
        const auto got = installed(std::string(REPO_DIR) + "/" + c.swapped);
        // The content and mode are those of what was read, so the install did not return to the
        // path after judging it.
        EXPECT_EQ(got.content, c.content);
        EXPECT_EQ(got.mode, c.mode);
    }
}

enum class Fault { Full, OnePageLeft, ReadOnly, TargetIsADirectory };

struct FaultCase {
    const char* name;
    Fault fault;
    bool throughRegistration; // the registration's repository step, not the exported call
};

// Lets googletest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class RepoCertificateFaults : public RepoCertificates, public ::testing::WithParamInterface<FaultCase> {};

// The set of certificate and key is installed whole or not at all: with the
// directory full, read-only, or with one target a directory, the old files
// stay byte for byte with their modes and owners, and the call fails.
TEST_P(RepoCertificateFaults, KeepsTheWholeOldSetAndSaysSo)
{
    const FaultCase& c = GetParam();
    installOldCertificates();
    const std::string dir = REPO_DIR;
    // Gives the old key the owner an install would give it, so ownership is part of the state the
    // snapshots compare.
    ASSERT_EQ(chown((dir + "/repo.key").c_str(), m_aptUid, m_nogroupGid), 0);
    std::vector<ArchiveEntry> archive = {file("repo.crt", ms::test::readText(ms::test::clientCertFile())),
                                         file("repo.key", ms::test::readText(ms::test::clientKeyFile()))};
    // The third file comes last in the archive, and a folder already holds its name. repo.crt and
    // repo.key therefore come before the entry that cannot be installed.
    if (c.fault == Fault::TargetIsADirectory) {
        archive.push_back(file("zz.pem", "A CERTIFICATE"));
        fs::create_directory(dir + "/zz.pem");
    }
    ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, archive));
    // The server lists only a repository of another release, so addRepos adds none and goes on to
    // its certificate step.
    if (c.throughRegistration)
        serveRepos({repo("other-release", "https://a.repo.test/", "no-such-release")});
    std::optional<ms::test::FaultyDir> faulty;
    if (c.fault != Fault::TargetIsADirectory) {
        // The second argument makes the folder read-only. The third is 1 only for OnePageLeft and
        // 0 for the other faults.
        faulty.emplace(
            ms::test::FaultyDir::failing(dir, c.fault == Fault::ReadOnly, c.fault == Fault::OnePageLeft ? 1 : 0));
        ASSERT_TRUE(faulty->mounted());
    }
    // Takes the snapshot after the fault is in place, so the comparison covers only what the call
    // changed.
    const auto before = ms::test::snapshotTree(dir);
    const auto tempBefore = tempEntries();

    // addRepos(true) reaches the same download through the registration's repository step.
    const auto status = c.throughRegistration ? service().addRepos(true) : InterfaceCandidates::reposGetCertificate();

    EXPECT_EQ(ms::test::describeDifference(before, ms::test::snapshotTree(dir)), "");
    EXPECT_EQ(status.code, 1);
    EXPECT_FALSE(status.message.empty());
    EXPECT_NE(logged().find(status.message), std::string::npos) << logged();
    // Not even a partial success may be logged.
    EXPECT_EQ(logged().find("Certificate successfully written to"), std::string::npos) << logged();
    EXPECT_EQ(tempEntries(), tempBefore);
}

// Runs four faults through the exported call and two through registration, and names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    Services, RepoCertificateFaults,
    ::testing::Values(FaultCase{"Full", Fault::Full, false}, FaultCase{"OnePageLeft", Fault::OnePageLeft, false},
                      FaultCase{"ReadOnly", Fault::ReadOnly, false},
                      FaultCase{"TargetIsADirectory", Fault::TargetIsADirectory, false},
                      FaultCase{"RegistrationOnePageLeft", Fault::OnePageLeft, true},
                      FaultCase{"RegistrationReadOnly", Fault::ReadOnly, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An archive of a few hundred KiB that unpacks beyond the bounds (one file
// above 1 MiB, or files under it that add up to more than 64 MiB) is
// refused like any other: nothing installed, nothing left in the
// temporary directory, and the unpacked data never held in memory.
TEST_F(RepoCertificates, OversizedArchiveIsRefusedWithBoundedMemory)
{
    installOldCertificates();
    std::vector<ArchiveEntry> many;
    // 70 files of 1,000,000 bytes are each under the 1,048,576-byte bound, but together they add
    // up to 70,000,000 bytes, which is above the 67,108,864-byte total.
    for (int i = 0; i < 70; ++i)
        many.push_back(filled("part" + std::to_string(i) + ".crt", 1000 * 1000));
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"one file above the bound", {file("aaa.crt", "NEW CERT"), filled("big.crt", 96u << 20)},
         "files larger than 1048576 bytes are not allowed"},
        {"many files above the total", many, "archives that unpack to more than 67108864 bytes are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server.setRepoArchiveEntries(OWNER, c.entries));
        const auto tempBefore = tempEntries();
        // Records peak resident size before the call. Growth below the limit shows that the
        // unpacked data was never held in memory.
        const long peakBefore = ms::test::peakResidentKiB();

        const auto status = InterfaceCandidates::reposGetCertificate();

        EXPECT_LT(ms::test::peakResidentKiB() - peakBefore, ms::test::PEAK_GROWTH_LIMIT_KIB) << "KiB more at the peak";
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(status.message.rfind("Cannot extract ", 0), 0u) << status.message;
        // The reason names the bound that was crossed.
        EXPECT_NE(status.message.find(c.reason), std::string::npos) << status.message;
        expectOldCertificatesKept();
        EXPECT_EQ(tempEntries(), tempBefore);
    }
}

TEST_F(RepoCertificates, FindsTheCertificateAndKeyByExactExtension)
{
    const std::string dir = REPO_DIR;
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::string cert;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"pem and key", {"repo.pem", "repo.key"}, {}, "repo.pem", "repo.key"},
        {"crt", {"repo.crt", "notes.txt"}, {}, "repo.crt", ""},
        {"upper case only", {"repo.PEM", "repo.KEY", "repo.Crt"}, {}, "", ""},
        {"folders do not count", {}, {"d.crt", "d.key"}, "", ""},
        {"empty", {}, {}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the directory for each case, so no file from an earlier case is found.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& file : c.files)
            ms::test::writeText(dir + "/" + file, "x");
        for (const auto& sub : c.dirs)
            fs::create_directories(dir + "/" + sub);
        EXPECT_EQ(service().getCertPath(), c.cert.empty() ? "" : dir + "/" + c.cert);
        EXPECT_EQ(service().getKeyPath(), c.key.empty() ? "" : dir + "/" + c.key);
    }
}

} // namespace
