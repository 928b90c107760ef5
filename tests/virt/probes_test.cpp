// The single probes and the detector's file and text helpers.
#include "isolated_host.h"
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace virt_test;
using MorvekSubscription::VirtDetector;

// ---------------------------------------------------------------------------
// DMI: every vendor text, the table order within a line and the file order.
struct DmiCase {
    // Used both by PrintTo and by the name generator of the suite, so it must be a valid gtest
    // name: letters, digits and underscores only, unique within the suite.
    const char* name;
    // An empty list means no DMI file exists at all, as in the NoFiles case, which must give NONE.
    Files dmi; // below the root prefix
    VT expected;
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const DmiCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds the smallest DMI tree: one product_name file whose content is the given text followed by
// a newline, the way sysfs attributes end.
Files productName(const std::string& line)
{
    return {{"/sys/class/dmi/id/product_name", line + "\n"}};
}

class VirtDmi : public testing::TestWithParam<DmiCase> {};

TEST_P(VirtDmi, FindsVendor)
{
    const DmiCase& c = GetParam();
    // The DMI files go in the second member of Host. VirtDmiPrefix shows that the same file given
    // through host.files is not seen by the probe.
    Outcome outcome = runOnHost({{}, c.dmi}, [] { return name(VirtDetector::detectVmDmi()); });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, name(c.expected));
    // Each call to the probe prints its own name once on standard output. runOnHost hands that
    // output back as outcome.out, so any extra or missing line fails here.
    EXPECT_EQ(outcome.out, "detectVmDmi\n");
}

// The cases cover four rules. Matching is case sensitive, so "qemu kvm-ish vmware" finds nothing.
// Only the first line of a file counts. Files are tried in order: product_name before sys_vendor
// and bios_vendor, and product_version after bios_vendor. The first file that matches decides.
INSTANTIATE_TEST_SUITE_P(
    Vendors, VirtDmi,
    testing::Values(
        DmiCase {"AmazonEc2", productName("Amazon EC2 m5.large"), VT::AMAZON},
        DmiCase {"AppleVirtualization", productName("Apple Virtualization Generic Platform"), VT::APPLE},
        DmiCase {"Bhyve", productName("BHYVE"), VT::BHYVE},
        DmiCase {"Bochs", productName("Bochs"), VT::BOCHS},
        DmiCase {"Google", productName("Google Compute Engine"), VT::GOOGLE},
        DmiCase {"HyperV", productName("Microsoft Hyper-V"), VT::MICROSOFT},
        DmiCase {"Kvm", productName("KVM"), VT::KVM},
        DmiCase {"KubeVirt", productName("KubeVirt"), VT::KVM},
        DmiCase {"OpenStack", productName("OpenStack Nova"), VT::KVM},
        DmiCase {"OracleCorporation", productName("Oracle Corporation"), VT::ORACLE},
        DmiCase {"Parallels", productName("Parallels Virtual Platform"), VT::PARALLELS},
        DmiCase {"Qemu", productName("QEMU Virtual Machine"), VT::QEMU},
        DmiCase {"Vmw", productName("VMW-Something"), VT::VMWARE},
        DmiCase {"Vmware", productName("VMware7,1"), VT::VMWARE},
        DmiCase {"VirtualBox", productName("VirtualBox"), VT::ORACLE},
        DmiCase {"Xen", productName("HVM domU (Xen)"), VT::XEN},
        DmiCase {"Innotek", productName("innotek GmbH"), VT::ORACLE},
        DmiCase {"CaseMatters", productName("qemu kvm-ish vmware"), VT::NONE},
        // "KVM" sorts before "QEMU", so it wins within one line.
        DmiCase {"TableOrderWithinALine", productName("QEMU KVM"), VT::KVM},
        DmiCase {"NothingFound", productName("PowerEdge R740"), VT::NONE},
        DmiCase {"NoFiles", {}, VT::NONE},
        // Files are read in order, empty first lines skipped.
        DmiCase {"SysVendorAfterUnmatchedProduct",
                 {{"/sys/class/dmi/id/product_name", "Standard PC\n"},
                  {"/sys/class/dmi/id/sys_vendor", "QEMU\n"},
                  {"/sys/class/dmi/id/bios_vendor", "Xen\n"}},
                 VT::QEMU},
        DmiCase {"EmptyProductNameSkipped",
                 {{"/sys/class/dmi/id/product_name", "\n"}, {"/sys/class/dmi/id/board_vendor", "Bochs\n"}},
                 VT::BOCHS},
        DmiCase {"ProductVersionLast",
                 {{"/sys/class/dmi/id/bios_vendor", "American Megatrends\n"},
                  {"/sys/class/dmi/id/product_version", "Parallels 18\n"}},
                 VT::PARALLELS},
        DmiCase {"OnlyFirstLineCounts", {{"/sys/class/dmi/id/product_name", "Box\nKVM\n"}}, VT::NONE}),
    [](const testing::TestParamInfo<DmiCase>& info) { return std::string(info.param.name); });

// This uses the same KVM text that VirtDmi maps to KVM. Here it is placed outside the root prefix,
// and the answer must be NONE.
TEST(VirtDmiPrefix, FilesOutsideThePrefixDoNotCount)
{
    Host host;
    host.files = {{"/sys/class/dmi/id/product_name", "KVM\n"}};
    Outcome outcome = runOnHost(host, [] { return name(VirtDetector::detectVmDmi()); });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, "NONE");
}

// ---------------------------------------------------------------------------
// CPUID: the probe's handler (the signature table is in tables_test.cpp).
TEST(VirtCpuid, HandlerIsReplaceableAndMayBeEmpty)
{
    // All three calls run inside one host run, so the handler set at each step is still in force
    // for the next call. The trace is: the default handler gives NONE, the replacement gives QNX,
    // and the empty handler gives NONE without calling anything.
    Outcome outcome = runOnHost({}, [] {
        std::string seen = name(VirtDetector::detectVmCpuid());
        VirtDetector::setCpuidHandler([] { return VT::QNX; });
        seen += " " + name(VirtDetector::detectVmCpuid());
        // An empty handler is allowed. The probe answers NONE, and detectVm, with no other probe
        // finding anything on an empty host, also answers NONE.
        VirtDetector::setCpuidHandler({});
        seen += " " + name(VirtDetector::detectVmCpuid()) + " " + name(VirtDetector::detectVm());
        return seen;
    });
    VIRT_RUN_OR_RETURN(outcome);
    // runOnHost installs a handler answering NONE.
    EXPECT_EQ(outcome.value, "NONE QNX NONE NONE");
}

// ---------------------------------------------------------------------------
// Root file system type from the mount table.
TEST(VirtRootFilesystem, TakesTheMountOfRootOnRoot)
{
    struct Row {
        const char* name;
        std::string mountinfo;
        std::string expected; // "-" for no value
    };
    // A root mount needs both its root-within-filesystem field and its mount point to be "/". The
    // type is taken after the "-" separator. For example, "28 1 8:1 /srv/root / ..." has root
    // "/srv/root", so it gives "-". Optional fields before the "-" may be missing.
    const Row rows[] = {
        {"overlay after other mounts",
         "22 28 0:21 / /proc rw,relatime shared:12 - proc proc rw\n"
         "28 1 0:30 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/a\n",
         "overlay"},
        {"ext4 without optional fields", "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "ext4"},
        {"bind of a sub-tree onto root", "28 1 8:1 /srv/root / rw - ext4 /dev/sda1 rw\n", "-"},
        {"root of a device elsewhere", "30 28 8:2 / /home rw - xfs /dev/sda2 rw\n", "-"},
        {"first root mount wins",
         "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n29 28 0:30 / / rw - overlay overlay rw\n", "ext4"},
        {"garbage", "not a mount table\n", "-"},
        {"empty", "", "-"},
    };
    // Each row gets a fresh Host and its own runOnHost, so a mount table from one row cannot leak
    // into the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        // The mount table goes in rootFiles, not files, because the probe reads
        // /proc/self/mountinfo at its real path.
        host.rootFiles = {{"/proc/self/mountinfo", row.mountinfo}};
        Outcome outcome = runOnHost(host, [] {
            auto type = VirtDetector::getRootFilesystemType();
            return type ? *type : std::string("-");
        });
        VIRT_RUN_OR_RETURN(outcome);
        EXPECT_EQ(outcome.value, row.expected);
        // A table that opens but holds no root mount, even garbage or an empty file, yields no
        // value and prints nothing on standard error.
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(VirtRootFilesystem, MissingMountTableIsReportedOnStandardError)
{
    // The host is empty, so /proc/self/mountinfo cannot be opened. The result is no value plus
    // exactly one line on standard error.
    Outcome outcome = runOnHost({}, [] {
        return VirtDetector::getRootFilesystemType() ? std::string("value") : std::string("-");
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value, "-");
    EXPECT_EQ(outcome.err, "Не удалось открыть файл /proc/self/mountinfo\n");
}

// ---------------------------------------------------------------------------
// Texts and files.
TEST(VirtHelpers, FileReaders)
{
    // The environ content holds embedded zero bytes. Its length of 12 (3 + 1 + 1 + 5 + 1 + 1) must
    // be given, because a std::string built from a char pointer alone stops at the first zero. The
    // /proc/77 entry is "container=pouch" (15 bytes) plus a final zero, giving 16.
    Host host;
    host.files = {{"/run/t/lines", "first\nsecond TracerPid\nthird TracerPid\n"},
                  {"/run/t/noeol", "only"},
                  {"/run/t/empty", ""},
                  {"/run/t/environ", std::string("A=1\0\0B=x y\0C", 12)},
                  {"/run/t/dir/", ""},
                  {"/proc/77/environ", std::string("container=pouch\0", 16)}};
    Outcome outcome = runOnHost(host, [] {
        std::string r;
        // readOneLineFile returns the first line without its newline. A last line with no newline
        // still counts. An empty, missing or directory file gives an empty string.
        r += VirtDetector::readOneLineFile("/run/t/lines") + "|";
        r += VirtDetector::readOneLineFile("/run/t/noeol") + "|";
        r += VirtDetector::readOneLineFile("/run/t/empty") + "|";
        r += VirtDetector::readOneLineFile("/run/t/missing") + "|";
        r += VirtDetector::readOneLineFile("/run/t/dir") + "|";
        // The first whole line containing the value wins, so "second TracerPid" is returned and
        // "third TracerPid" never is.
        r += VirtDetector::findLineWithValue("/run/t/lines", "TracerPid") + "|";
        r += VirtDetector::findLineWithValue("/run/t/lines", "absent") + "|";
        r += VirtDetector::findLineWithValue("/run/t/missing", "x") + "|";
        // Splitting at each zero byte keeps the empty entry between two adjacent zeros and the
        // final "C" that has no terminator: [A=1][][B=x y][C].
        for (const auto& entry : VirtDetector::readEnvironFile("/run/t/environ"))
            r += "[" + entry + "]";
        // A missing file gives zero entries, and so does a directory.
        r += "|" + std::to_string(VirtDetector::readEnvironFile("/run/t/missing").size());
        // Opens, but every read fails.
        r += " " + std::to_string(VirtDetector::readEnvironFile("/run/t/dir").size()) + "|";
        // The pid overload reads /proc/77/environ. Its trailing zero adds no empty entry, so only
        // [container=pouch] appears.
        for (const auto& entry : VirtDetector::readEnvironFile(77))
            r += "[" + entry + "]";
        return r;
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_EQ(outcome.value,
              "first|only||||second TracerPid|||[A=1][][B=x y][C]|0 0|[container=pouch]");
}

TEST(VirtHelpers, UnopenableFileLogsOneDebugLine)
{
    Outcome outcome = runOnHost({}, [] {
        // Sends the logger's output to a file inside the host so the test can read back what was
        // written.
        Logger::m_logFilePath = "/run/virt-log";
        std::string found = VirtDetector::findLineWithValue("/run/t/missing", "x");
        // A file that opens logs nothing, whether the value is found or not.
        place("/run/t/present", "a\n");
        VirtDetector::findLineWithValue("/run/t/present", "x");
        std::ifstream log("/run/virt-log");
        std::stringstream content;
        content << log.rdbuf();
        return "[" + found + "]" + content.str();
    });
    VIRT_RUN_OR_RETURN(outcome);
    EXPECT_NE(outcome.value.find("Cannot open file: /run/t/missing"), std::string::npos) << outcome.value;
    EXPECT_NE(outcome.value.find("DEBUG"), std::string::npos) << outcome.value;
    // Checks that the value starts with "[]", meaning the missing file gave an empty result.
    EXPECT_EQ(outcome.value.rfind("[]", 0), 0u);
    // Searches again from just past the first match. Finding nothing proves that exactly one such
    // line was logged, so the present file added none.
    EXPECT_EQ(outcome.value.find("Cannot open file", outcome.value.find("Cannot open file") + 1),
              std::string::npos)
        << outcome.value;
}

} // namespace

namespace {

// The detector's own lines on the host's standard streams, whatever the
// host made of them: a reader that went away must not end the host with
// SIGPIPE, and a stream the host asked to throw must not throw out of the
// detector.
struct StreamCase {
    const char* name;
    int descriptor;        // the standard stream the probe writes
    bool readerGone;       // a pipe whose reader closed; otherwise closed
    bool throwing;         // the host's stream throws on badbit
    // The probe under test. It returns its answer as text, and its own line goes to the stream
    // named by descriptor.
    std::string (*probe)();
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

// Writes its line on standard output, as VirtDmi's expected out shows.
std::string dmiProbe()
{
    return name(VirtDetector::detectVmDmi());
}

// On the empty host the mount table is missing, so this probe writes its line on standard error.
// "none" stands for no value.
std::string mountTableProbe()
{
    return VirtDetector::getRootFilesystemType().value_or("none");
}

class VirtStandardStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(VirtStandardStreams, HostOutlivesTheProbeAndSeesNoException)
{
    const StreamCase& c = GetParam();
    Outcome outcome = runOnHost({}, [&c] {
        // Restores the default action, so a write into a pipe with no reader would end the process
        // unless the detector itself prevents it.
        std::signal(SIGPIPE, SIG_DFL);
        // The C++ stream over the same descriptor is picked so that exceptions() and clear() below
        // act on the stream the probe writes through.
        std::ostream& stream = c.descriptor == STDOUT_FILENO ? std::cout : static_cast<std::ostream&>(std::cerr);
        // Flushes before the descriptor is swapped, so output already buffered reaches the
        // original target and not the broken one.
        stream.flush();
        // Keeps a copy of the original descriptor so it can be restored once the probe has run.
        const int saved = dup(c.descriptor);
        if (c.readerGone) {
            // The read end is closed and the write end is moved onto the standard descriptor, so
            // every later write there meets a pipe with no reader.
            int fds[2];
            if (pipe(fds) != 0)
                return std::string("pipe failed");
            close(fds[0]);
            dup2(fds[1], c.descriptor);
            close(fds[1]);
        } else {
            // With the descriptor closed, writes to it fail instead.
            close(c.descriptor);
        }
        // From here a failed write sets badbit and makes the stream throw std::ios_base::failure.
        if (c.throwing)
            stream.exceptions(std::ios::badbit);
        std::string result;
        // Any exception is turned into text so the assertion message shows it, instead of the
        // lambda failing without a result.
        try {
            result = "returned " + c.probe();
        } catch (const std::exception& e) {
            result = std::string("threw: ") + e.what();
        }
        // The exception mask is reset before clear(), so clearing badbit cannot itself throw. The
        // stream is left usable for the host.
        stream.exceptions(std::ios::goodbit);
        stream.clear();
        dup2(saved, c.descriptor);
        close(saved);
        return result;
    });
    VIRT_RUN_OR_RETURN(outcome);
    // Passes only if the probe returned normally: no exception escaped and the host was not ended
    // by SIGPIPE.
    EXPECT_EQ(outcome.value.rfind("returned ", 0), 0u) << outcome.value;
}

// Each probe is paired with both failure modes on its own stream: the DMI probe on standard
// output, the mount table probe on standard error.
INSTANTIATE_TEST_SUITE_P(
    Hosts, VirtStandardStreams,
    testing::Values(StreamCase {"DmiLineReaderGone", STDOUT_FILENO, true, false, dmiProbe},
                    StreamCase {"DmiLineClosedThrowing", STDOUT_FILENO, false, true, dmiProbe},
                    StreamCase {"MountTableLineReaderGone", STDERR_FILENO, true, false, mountTableProbe},
                    StreamCase {"MountTableLineClosedThrowing", STDERR_FILENO, false, true, mountTableProbe}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
