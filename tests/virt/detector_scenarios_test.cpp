// Whole-detector scenarios: each row is a made-up host and the answer that
// detectVirtualization must give on it.
#include "isolated_host.h"

#include <gtest/gtest.h>

namespace {

using namespace virt_test;

// One table row. name becomes the test's name and its printout. host is laid out in the child.
// expected is compared through its name() text.
struct Scenario {
    const char* name;
    Host host;
    VT expected;
};

// Lets gtest print a failing row by its name instead of dumping the raw bytes of a struct that
// holds vectors and an optional.
void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

// Gives each instantiated test its row's name as a suffix. gtest accepts only letters, digits and
// underscores there and rejects duplicates within a suite, so every row name is a unique CamelCase
// word.
std::string rowName(const testing::TestParamInfo<Scenario>& info)
{
    return info.param.name;
}

// A mount table whose root is an overlay with a live-image lower directory. The proc line comes
// first, so a passing live row shows that the entry mounted on / is picked out from among the
// others.
const std::string OVERLAY_ROOT =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 0:30 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/run/live/rootfs\n";
// The same table shape with root on an ext4 block device, used to rule out a live medium while the
// other live conditions hold.
const std::string EXT4_ROOT = "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// A host that passes every live-medium test.
Files liveMedium(const std::string& cmdline = "BOOT=LIVE quiet splash\n",
                 const std::string& mountinfo = OVERLAY_ROOT)
{
    // These go into the Host's second member, so each path is read below ROOT_DIR. The trailing
    // slash on /run/live/ makes place() create a directory rather than a file.
    return {{"/proc/cmdline", cmdline},
            {"/run/live/", ""},
            {"/etc/systemd/system/autoinstall.service", "[Unit]\n"},
            {"/proc/self/mountinfo", mountinfo}};
}

// Takes the list by value and drops the first entry whose path matches exactly, so each
// missing-condition row removes one of liveMedium()'s four entries. A path not in the list leaves
// the copy unchanged.
Files without(Files files, const std::string& path)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->first == path) {
            files.erase(it);
            break;
        }
    }
    return files;
}

// An empty fixture. Every row runs in its own forked child through detectOn, so no detector state
// carries from one row to the next.
class VirtDetection : public testing::TestWithParam<Scenario> {};

TEST_P(VirtDetection, GivesExpectedAnswer)
{
    const Scenario& s = GetParam();
    // Runs detectVirtualization in a child with private mounts, the row's files, a PATH holding
    // only BIN_DIR, and the row's CPUID answer.
    Outcome outcome = detectOn(s.host);
    // Skips the row where no mount namespace can be made. Stops it on any preparation or child
    // failure, before the value is compared.
    VIRT_RUN_OR_RETURN(outcome);
    // Compares names, so a mismatch prints both texts; the child's captured streams are added for
    // diagnosis.
    EXPECT_EQ(outcome.value, name(s.expected)) << "stdout: " << outcome.out << "\nstderr: " << outcome.err;
    // systemd-detect-virt's answer ends the detection before any probe of
    // our own runs; otherwise the virtual-machine probes announce themselves
    // exactly when no earlier step answered.
    bool systemdAnswered = s.host.systemd.has_value() && s.expected != VT::LIVE_CD;
    // Example: DmiKvmBeatsHyperVCpuid has no systemd and expects KVM, a machine kind, so stdout
    // must be exactly detectVmDmi and a line feed. ContainerBeforeVm expects DOCKER, so nothing
    // may be printed. NotLiveFallsThroughToSystemd expects QEMU, but systemd answered there, so
    // stdout is empty too.
    bool reachedVmProbes = !systemdAnswered && s.expected != VT::LIVE_CD
                           && (s.expected == VT::NONE || MorvekSubscription::VirtDetector::isVmType(s.expected));
    EXPECT_EQ(outcome.out, reachedVmProbes ? "detectVmDmi\n" : "");
}

// ---------------------------------------------------------------------------
// Live media: all four conditions, each one missing, and the order against
// systemd-detect-virt.
INSTANTIATE_TEST_SUITE_P(
    LiveMedia, VirtDetection,
    testing::Values(
        Scenario {"UpperCaseBootLiveOnOverlay", {{}, liveMedium()}, VT::LIVE_CD},
        Scenario {"LiveWinsOverSystemd", {{}, liveMedium(), std::string("kvm\n")}, VT::LIVE_CD},
        Scenario {"Ext4RootIsNoLiveMedium", {{}, liveMedium("boot=live\n", EXT4_ROOT)}, VT::NONE},
        Scenario {"NoBootLiveOnCmdline", {{}, liveMedium("quiet splash\n")}, VT::NONE},
        Scenario {"EmptyCmdline", {{}, liveMedium("")}, VT::NONE},
        Scenario {"NoRunLive", {{}, without(liveMedium(), "/run/live/")}, VT::NONE},
        Scenario {"NoAutoinstallUnit",
                  {{}, without(liveMedium(), "/etc/systemd/system/autoinstall.service")},
                  VT::NONE},
        Scenario {"NoMountTable", {{}, without(liveMedium(), "/proc/self/mountinfo")}, VT::NONE},
        // The markers count only below the root prefix.
        Scenario {"MarkersOutsideThePrefixDoNotCount",
                  {{{"/proc/cmdline", "boot=live\n"},
                    {"/run/live/", ""},
                    {"/proc/self/mountinfo", OVERLAY_ROOT}},
                   {{"/etc/systemd/system/autoinstall.service", ""}}},
                  VT::NONE},
        Scenario {"NotLiveFallsThroughToSystemd",
                  {{}, without(liveMedium(), "/run/live/"), std::string("qemu\n")},
                  VT::QEMU}),
    rowName);

// ---------------------------------------------------------------------------
// systemd-detect-virt's answer is taken as it is, "none" included, and its
// texts map onto the right kinds.
const Files DOCKER_AND_LXC = {{"/proc/1/environ", std::string("container=lxc\0", 14)}};

// Host members run in the order files, rootFiles, systemd, cpuid. A set third member installs the
// fake systemd-detect-virt, whose bytes reach the detector as given. The rows pin that unknown
// text, empty output and differently cased names all map to CONTAINER_OTHER, while surrounding
// blanks and line feeds are trimmed. DOCKER_AND_LXC's explicit length of 14 keeps the NUL after
// the 13 characters of its entry, which a plain literal would drop.
INSTANTIATE_TEST_SUITE_P(
    Systemd, VirtDetection,
    testing::Values(
        Scenario {"NoneWinsOverContainerMarkers",
                  {DOCKER_AND_LXC, {{"/.dockerenv", ""}}, std::string("none\n")},
                  VT::NONE},
        Scenario {"KvmWithLineFeed", {{}, {}, std::string("kvm\n")}, VT::KVM},
        Scenario {"DockerWinsOverDmi",
                  {{}, {{"/sys/class/dmi/id/product_name", "KVM\n"}}, std::string("docker\n")},
                  VT::DOCKER},
        Scenario {"AcrnIsAMachine", {{}, {}, std::string("acrn\n")}, VT::ACRN},
        Scenario {"VmOtherIsAMachine", {{}, {}, std::string("vm-other\n")}, VT::VM_OTHER},
        Scenario {"OpenvzIsAContainer", {{}, {}, std::string("openvz\n")}, VT::OPENVZ},
        Scenario {"ContainerOther", {{}, {}, std::string("container-other\n")}, VT::CONTAINER_OTHER},
        Scenario {"UnknownTextIsAContainer", {{}, {}, std::string("frobnicator\n")}, VT::CONTAINER_OTHER},
        Scenario {"EmptyOutputIsAContainer", {{}, {}, std::string("")}, VT::CONTAINER_OTHER},
        Scenario {"TextIsCaseSensitive", {{}, {}, std::string("KVM\n")}, VT::CONTAINER_OTHER},
        Scenario {"SurroundingBlanksAreTrimmed", {{}, {}, std::string("  wsl \n\n")}, VT::WSL}),
    rowName);

// ---------------------------------------------------------------------------
// Container probes, each marker alone and the order in which they win.
const std::string TRACED_STATUS = "Name:\tsh\nState:\tR (running)\nTracerPid:\t4242\nUid:\t0\n";

// First-member paths are placed at their absolute location in the fresh /proc or /run;
// second-member paths go below ROOT_DIR. ContainerenvOutsideThePrefixDoesNotCount shows that
// /run/.containerenv counts only under the prefix. Explicit lengths keep the NUL separators of
// environ: 31 covers three NUL-ended entries. Proot needs both a nonzero TracerPid and PID 1 named
// proot. The closing rows fix the order: OpenVZ, WSL, the container-manager file, PID 1's environ,
// /run/systemd/container, the docker and podman markers, and all of these before the machine
// probes.
INSTANTIATE_TEST_SUITE_P(
    Containers, VirtDetection,
    testing::Values(
        Scenario {"OpenVz", {{{"/proc/vz/", ""}}}, VT::OPENVZ},
        Scenario {"OpenVzHostNode", {{{"/proc/vz/", ""}, {"/proc/bc/", ""}}}, VT::NONE},
        Scenario {"WslMixedCase",
                  {{{"/proc/sys/kernel/osrelease", "4.4.0-19041-MiCrOsOfT\n"}}},
                  VT::WSL},
        Scenario {"Wsl2", {{{"/proc/sys/kernel/osrelease", "5.15.90.1-standard-WSL2\n"}}}, VT::WSL},
        Scenario {"PlainKernelRelease", {{{"/proc/sys/kernel/osrelease", "6.1.0-13-amd64\n"}}}, VT::NONE},
        Scenario {"Proot",
                  {{{"/proc/self/status", TRACED_STATUS}, {"/proc/1/comm", "proot\n"}}},
                  VT::PROOT},
        Scenario {"ProotNotTraced",
                  {{{"/proc/self/status", "TracerPid:\t0\n"}, {"/proc/1/comm", "proot\n"}}},
                  VT::NONE},
        Scenario {"TracedButNotProot",
                  {{{"/proc/self/status", TRACED_STATUS}, {"/proc/1/comm", "gdb\n"}}},
                  VT::NONE},
        Scenario {"ManagerOciWithDockerenv",
                  {{{"/run/host/container-manager", "oci\n"}}, {{"/.dockerenv", ""}}},
                  VT::DOCKER},
        Scenario {"ManagerOciWithContainerenv",
                  {{{"/run/host/container-manager", "oci\n"}}, {{"/run/.containerenv", ""}}},
                  VT::PODMAN},
        Scenario {"ManagerOciWithoutMarker",
                  {{{"/run/host/container-manager", "oci\n"}}},
                  VT::CONTAINER_OTHER},
        Scenario {"ManagerPodman", {{{"/run/host/container-manager", "podman\n"}}}, VT::PODMAN},
        Scenario {"ManagerNspawn",
                  {{{"/run/host/container-manager", " systemd-nspawn \n"}}},
                  VT::SYSTEMD_NSPAWN},
        Scenario {"EnvironLxc",
                  {{{"/proc/1/environ", std::string("PATH=/bin\0HOME=/\0container=lxc\0", 31)}}},
                  VT::LXC},
        Scenario {"EnvironEmptyValue",
                  {{{"/proc/1/environ", std::string("container=\0", 11)}}},
                  VT::CONTAINER_OTHER},
        Scenario {"EnvironSkipsEntriesWithoutEquals",
                  {{{"/proc/1/environ", std::string("junk\0container=lxc-libvirt\0", 27)}}},
                  VT::LXC_LIBVIRT},
        Scenario {"EnvironKeyMustBeExact",
                  {{{"/proc/1/environ", std::string("xcontainer=lxc\0container_id=7\0", 31)}}},
                  VT::NONE},
        Scenario {"RunSystemdContainer",
                  {{{"/run/systemd/container", "systemd-nspawn\n"}}},
                  VT::SYSTEMD_NSPAWN},
        Scenario {"Dockerenv", {{}, {{"/.dockerenv", ""}}}, VT::DOCKER},
        Scenario {"Containerenv", {{}, {{"/run/.containerenv", ""}}}, VT::PODMAN},
        Scenario {"DockerenvBeforeContainerenv",
                  {{}, {{"/.dockerenv", ""}, {"/run/.containerenv", ""}}},
                  VT::DOCKER},
        Scenario {"ContainerenvOutsideThePrefixDoesNotCount", {{{"/run/.containerenv", ""}}}, VT::NONE},
        // Order between the probes.
        Scenario {"OpenVzBeforeWsl",
                  {{{"/proc/vz/", ""}, {"/proc/sys/kernel/osrelease", "microsoft\n"}}},
                  VT::OPENVZ},
        Scenario {"WslBeforeManager",
                  {{{"/proc/sys/kernel/osrelease", "wsl\n"}, {"/run/host/container-manager", "podman\n"}}},
                  VT::WSL},
        Scenario {"ManagerBeforeEnviron",
                  {{{"/run/host/container-manager", "podman\n"},
                    {"/proc/1/environ", std::string("container=lxc\0", 14)}}},
                  VT::PODMAN},
        Scenario {"EnvironBeforeRunSystemd",
                  {{{"/proc/1/environ", std::string("container=lxc\0", 14)},
                    {"/run/systemd/container", "rkt\n"}}},
                  VT::LXC},
        Scenario {"RunSystemdBeforeMarkers",
                  {{{"/run/systemd/container", "rkt\n"}}, {{"/.dockerenv", ""}}},
                  VT::RKT},
        Scenario {"ContainerBeforeVm",
                  {{}, {{"/.dockerenv", ""}, {"/sys/class/dmi/id/product_name", "KVM\n"}}, {}, VT::KVM},
                  VT::DOCKER}),
    rowName);

// ---------------------------------------------------------------------------
// Virtual machine probes and the order of their decision.
const Files DMI_KVM = {{"/sys/class/dmi/id/product_name", "KVM\n"}};
// The product name matches no known machine here, so the QEMU answer must come from sys_vendor.
const Files DMI_QEMU = {{"/sys/class/dmi/id/product_name", "Standard PC (i440FX + PIIX, 1996)\n"},
                        {"/sys/class/dmi/id/sys_vendor", "QEMU\n"}};
// A product name that the rows expect to give ORACLE, even ahead of a CPUID answer.
const Files DMI_VIRTUALBOX = {{"/sys/class/dmi/id/product_name", "VirtualBox\n"}};
// A cpuinfo whose vendor_id names User Mode Linux; the UmlBefore rows rank it above CPUID, DMI and
// Xen.
const Files UML_CPUINFO = {{"/proc/cpuinfo", "processor\t: 0\nvendor_id\t: User Mode Linux\n"}};
// Xen capabilities naming control_d. XenDomUIsNotXenByCapabilities shows that a capabilities file
// without it gives NONE.
const Files XEN_DOM0 = {{"/proc/xen/capabilities", "control_d\n"}};
// A sysinfo whose control-program line names z/VM. The rows rank it below the device tree but
// above a Hyper-V CPUID answer and another hypervisor type.
const Files ZVM_SYSINFO = {{"/proc/sysinfo", "Manufacturer: IBM\nVM00 Control Program: z/VM    7.3.0\n"}};

// Joins two fixture lists. The left side is taken by value, so the named constants stay untouched.
// Duplicate paths are kept, and since prepare() places entries in order with truncation, the later
// content is what ends up on disk.
Files operator+(Files a, const Files& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fourth Host member is the CPUID answer. Paired rows fix the ranking: a KVM CPUID answer
// beats DMI QEMU and a xen hypervisor type, but DMI KVM beats a Hyper-V CPUID answer.
// /sys/hypervisor/type comes after CPUID and DMI and before the device tree. PowerVM needs both
// the partition name and hmc-managed, and a qemu chosen node turns the answer into NONE.
INSTANTIATE_TEST_SUITE_P(
    VirtualMachines, VirtDetection,
    testing::Values(
        Scenario {"BareMetal", {}, VT::NONE},
        Scenario {"DmiVmwareProduct",
                  {{}, {{"/sys/class/dmi/id/product_name", "VMware Virtual Platform\n"}}},
                  VT::VMWARE},
        Scenario {"DmiQemuSysVendor", {{}, DMI_QEMU}, VT::QEMU},
        Scenario {"DmiOracleBeforeCpuid", {{}, DMI_VIRTUALBOX, {}, VT::KVM}, VT::ORACLE},
        Scenario {"DmiAmazonBeforeUml", {UML_CPUINFO, {{"/sys/class/dmi/id/sys_vendor", "Amazon EC2\n"}}}, VT::AMAZON},
        Scenario {"DmiKvmBeatsHyperVCpuid", {{}, DMI_KVM, {}, VT::MICROSOFT}, VT::KVM},
        Scenario {"CpuidBeforeDmiKvm", {{}, DMI_QEMU, {}, VT::KVM}, VT::KVM},
        Scenario {"CpuidHyperVAlone", {{}, {}, {}, VT::MICROSOFT}, VT::MICROSOFT},
        Scenario {"CpuidOtherAlone", {{}, {}, {}, VT::VM_OTHER}, VT::VM_OTHER},
        Scenario {"CpuidKvmAlone", {{}, {}, {}, VT::KVM}, VT::KVM},
        Scenario {"UmlBeforeCpuid", {UML_CPUINFO, {}, {}, VT::KVM}, VT::UML},
        Scenario {"UmlBeforeDmiKvm", {UML_CPUINFO, DMI_KVM}, VT::UML},
        Scenario {"UmlBeforeXen", {UML_CPUINFO + XEN_DOM0}, VT::UML},
        Scenario {"NoUmlVendor", {{{"/proc/cpuinfo", "vendor_id\t: GenuineIntel\n"}}}, VT::NONE},
        Scenario {"XenDom0BeforeCpuid", {XEN_DOM0, {}, {}, VT::KVM}, VT::XEN},
        Scenario {"XenDomUIsNotXenByCapabilities", {{{"/proc/xen/capabilities", "\n"}}}, VT::NONE},
        Scenario {"XenWithoutCapabilities", {{{"/proc/xen/", ""}}}, VT::NONE},
        Scenario {"HypervisorTypeXen", {{{"/sys/hypervisor/type", "xen\n"}}}, VT::XEN},
        Scenario {"HypervisorTypeOther", {{{"/sys/hypervisor/type", "kvm\n"}}}, VT::VM_OTHER},
        Scenario {"HyperVWinsOverOtherHypervisor",
                  {{{"/sys/hypervisor/type", "kvm\n"}}, {}, {}, VT::MICROSOFT},
                  VT::MICROSOFT},
        Scenario {"CpuidBeforeHypervisorType", {{{"/sys/hypervisor/type", "xen\n"}}, {}, {}, VT::KVM}, VT::KVM},
        Scenario {"DmiBeforeHypervisorType", {{{"/sys/hypervisor/type", "xen\n"}}, DMI_QEMU}, VT::QEMU},
        Scenario {"DeviceTreeKvm",
                  {{{"/proc/device-tree/hypervisor/compatible", std::string("linux,kvm\0", 10)}}},
                  VT::KVM},
        Scenario {"DeviceTreeXen",
                  {{{"/proc/device-tree/hypervisor/compatible", std::string("xen\0", 4)}}},
                  VT::XEN},
        Scenario {"DeviceTreeVmware",
                  {{{"/proc/device-tree/hypervisor/compatible", "vmware"}}},
                  VT::VMWARE},
        Scenario {"DeviceTreeOther",
                  {{{"/proc/device-tree/hypervisor/compatible", std::string("acme,hv\0", 8)}}},
                  VT::VM_OTHER},
        Scenario {"DeviceTreeOnlyTerminator",
                  {{{"/proc/device-tree/hypervisor/compatible", std::string("\0", 1)}}},
                  VT::NONE},
        Scenario {"PowerVm",
                  {{{"/proc/device-tree/ibm,partition-name", "lpar1"},
                    {"/proc/device-tree/hmc-managed?", ""}}},
                  VT::POWERVM},
        Scenario {"PowerVmUnderQemu",
                  {{{"/proc/device-tree/ibm,partition-name", "lpar1"},
                    {"/proc/device-tree/hmc-managed?", ""},
                    {"/proc/device-tree/chosen/qemu,graphic-width", ""}}},
                  VT::NONE},
        Scenario {"PartitionNameAlone", {{{"/proc/device-tree/ibm,partition-name", "lpar1"}}}, VT::NONE},
        Scenario {"HypervisorTypeBeforeDeviceTree",
                  {{{"/sys/hypervisor/type", "xen\n"},
                    {"/proc/device-tree/hypervisor/compatible", std::string("linux,kvm\0", 10)}}},
                  VT::XEN},
        Scenario {"DeviceTreeBeforeZvm",
                  Host {Files {{"/proc/device-tree/hypervisor/compatible", std::string("linux,kvm\0", 10)}}
                        + ZVM_SYSINFO},
                  VT::KVM},
        Scenario {"Zvm", {ZVM_SYSINFO}, VT::ZVM},
        Scenario {"ZvmBeforeHyperV", {ZVM_SYSINFO, {}, {}, VT::MICROSOFT}, VT::ZVM},
        Scenario {"ZvmBeforeOtherHypervisor",
                  {ZVM_SYSINFO + Files {{"/sys/hypervisor/type", "acme\n"}}},
                  VT::ZVM}),
    rowName);

} // namespace
