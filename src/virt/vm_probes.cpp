/*
 * Works out which hypervisor, if any, the host runs under by reading DMI strings, /proc and /sys
 * files and the device tree, and by executing CPUID. Each probe returns NONE when it finds
 * nothing, VM_OTHER when it sees a hypervisor it cannot name, or a named type. detectVm runs the
 * probes in a fixed priority order. A few DMI vendors win outright. Then come UML, Xen, CPUID, the
 * other DMI vendors, /sys/hypervisor, the device tree and z/VM. A Hyper-V CPUID result or any
 * VM_OTHER is held back so that a later, more specific probe can still decide.
 */
#include "morvek-subscription/virt_detector.h"

#include "foundation/regex.h"
#include "foundation/regular_file.h"
#include "foundation/standard_stream.h"
#include "virt/cpuid_signature.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <iostream>
#include <sstream>
#include <utility>

namespace MorvekSubscription {

namespace {

using VIRT_TYPES = VirtDetector::VIRT_TYPES;

// True when some line of the file contains a match of pattern.
bool fileHasLine(const char* path, const boost::regex& pattern)
{
    // A missing or unreadable file gives an empty result, which counts as no match rather than an
    // error.
    const auto content = utils::readRegularFile(path, utils::Links::Followed);
    if (!content)
        return false;
    std::istringstream lines(*content);
    std::string line;
    // Lines are tested one at a time, so a pattern can never match across a newline.
    while (std::getline(lines, line)) {
        if (utils::regex::search(line, pattern))
            return true;
    }
    return false;
}

} // namespace

VIRT_TYPES VirtDetector::detectVm()
{
    bool hyperv = false;
    bool other = false;

    // Only these five DMI vendors are trusted before the other probes. Any other DMI answer, such
    // as KVM, waits until after CPUID, so a specific CPUID signature outranks it.
    VIRT_TYPES dmi = detectVmDmi();
    if (dmi == VIRT_TYPES::AMAZON || dmi == VIRT_TYPES::XEN || dmi == VIRT_TYPES::ORACLE
        || dmi == VIRT_TYPES::PARALLELS || dmi == VIRT_TYPES::GOOGLE)
        return dmi;

    VIRT_TYPES type = detectVmUml();
    if (type != VIRT_TYPES::NONE)
        return type;
    type = detectVmXen();
    if (type != VIRT_TYPES::NONE)
        return type;

    type = detectVmCpuid();
    // A Hyper-V signature is only remembered. A DMI, hypervisor, device-tree or z/VM result found
    // later replaces it; for example, CPUID says Microsoft and the device tree says linux,kvm,
    // giving KVM.
    if (type == VIRT_TYPES::MICROSOFT)
        hyperv = true;
    else if (type == VIRT_TYPES::VM_OTHER)
        other = true;
    else if (type != VIRT_TYPES::NONE)
        return type;

    // Reached only when CPUID gave NONE, MICROSOFT or VM_OTHER, so a DMI vendor outside the five
    // above now beats the Hyper-V hint.
    if (dmi != VIRT_TYPES::NONE)
        return dmi;

    type = detectVmHypervisor();
    if (type == VIRT_TYPES::VM_OTHER)
        other = true;
    else if (type != VIRT_TYPES::NONE)
        return type;

    type = detectVmDeviceTree();
    if (type == VIRT_TYPES::VM_OTHER)
        other = true;
    else if (type != VIRT_TYPES::NONE)
        return type;

    type = detectVmZvm();
    if (type != VIRT_TYPES::NONE)
        return type;

    // The held-back Hyper-V result outranks a plain VM_OTHER.
    if (hyperv)
        return VIRT_TYPES::MICROSOFT;
    return other ? VIRT_TYPES::VM_OTHER : VIRT_TYPES::NONE;
}

// The files are read in order and the first one whose line contains a table entry decides.
// product_name therefore overrides sys_vendor, and an empty or missing file is skipped.
VIRT_TYPES VirtDetector::detectVmDmi()
{
    // Searched in this order; the first text found in a line wins.
    static const std::pair<const char*, VIRT_TYPES> vendors[] = {
        {"Amazon EC2", VIRT_TYPES::AMAZON},
        {"Apple Virtualization", VIRT_TYPES::APPLE},
        {"BHYVE", VIRT_TYPES::BHYVE},
        {"Bochs", VIRT_TYPES::BOCHS},
        {"Google Compute Engine", VIRT_TYPES::GOOGLE},
        {"Hyper-V", VIRT_TYPES::MICROSOFT},
        {"KVM", VIRT_TYPES::KVM},
        {"KubeVirt", VIRT_TYPES::KVM},
        {"OpenStack", VIRT_TYPES::KVM},
        {"Oracle Corporation", VIRT_TYPES::ORACLE},
        {"Parallels", VIRT_TYPES::PARALLELS},
        {"QEMU", VIRT_TYPES::QEMU},
        {"VMW", VIRT_TYPES::VMWARE},
        {"VMware", VIRT_TYPES::VMWARE},
        {"VirtualBox", VIRT_TYPES::ORACLE},
        {"Xen", VIRT_TYPES::XEN},
        {"innotek GmbH", VIRT_TYPES::ORACLE},
    };
    static const char* const files[] = {
        "/sys/class/dmi/id/product_name",
        "/sys/class/dmi/id/sys_vendor",
        "/sys/class/dmi/id/board_vendor",
        "/sys/class/dmi/id/bios_vendor",
        "/sys/class/dmi/id/product_version",
    };

    // Kept on purpose, although it looks like a debugging leftover: the
    // detector has always announced its DMI probe with this line on
    // standard output, and host programs that read the output may rely on
    // it (the README warns host programs about it).
    utils::writeStandard(std::cout, "detectVmDmi\n");
    for (const char* file : files) {
        std::string line = readOneLineFile(rooted(file));
        if (line.empty())
            continue;
        // Entries are matched as substrings in table order; for example, a product_name of "KVM
        // Virtual Machine" gives KVM.
        for (const auto& [text, type] : vendors) {
            if (line.find(text) != std::string::npos)
                return type;
        }
    }
    return VIRT_TYPES::NONE;
}

VIRT_TYPES VirtDetector::detectVmCpuid()
{
    // The handler can be empty, in which case no CPUID probe runs and the result is NONE.
    const auto& handler = cpuidHandler();
    return handler ? handler() : VIRT_TYPES::NONE;
}

VIRT_TYPES VirtDetector::detectVmCpuidDefault()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 returns the highest standard leaf in eax; zero means leaf 1 cannot be queried.
    __cpuid(0, eax, ebx, ecx, edx);
    if (eax == 0)
        return VIRT_TYPES::NONE;
    __cpuid(1, eax, ebx, ecx, edx);
    // Bit 31 of ecx in leaf 1 is the hypervisor-present bit; without it the 0x40000000 leaf is not
    // read.
    if (!(ecx & (1u << 31)))
        return VIRT_TYPES::NONE;
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    // The hypervisor leaf returns its vendor signature in ebx, ecx, edx in that order. The
    // signature is built from those registers and mapped to a type.
    return virt::hypervisorFromSignature(virt::cpuidSignature(ebx, ecx, edx));
#else
    return VIRT_TYPES::NONE;
#endif
}

VIRT_TYPES VirtDetector::detectVmUml()
{
    static const boost::regex uml("vendor_id.*:.*User Mode Linux.*", boost::regex::ECMAScript);
    return fileHasLine("/proc/cpuinfo", uml) ? VIRT_TYPES::UML : VIRT_TYPES::NONE;
}

VIRT_TYPES VirtDetector::detectVmXen()
{
    static const boost::regex controlDomain(".*control_d.*", boost::regex::ECMAScript);
    const std::string capabilities = "/proc/xen/capabilities";
    if (!exists("/proc/xen") || !exists(capabilities))
        return VIRT_TYPES::NONE;
    // The Xen files existing is not enough: only a capabilities line containing control_d gives
    // XEN; anything else gives NONE.
    return utils::regex::search(readOneLineFile(capabilities), controlDomain) ? VIRT_TYPES::XEN
                                                                               : VIRT_TYPES::NONE;
}

VIRT_TYPES VirtDetector::detectVmHypervisor()
{
    const std::string path = "/sys/hypervisor/type";
    if (!exists(path))
        return VIRT_TYPES::NONE;
    // Only an exact "xen" names the type. Since the file exists, any other text, even empty, still
    // reports some hypervisor as VM_OTHER.
    return readOneLineFile(path) == "xen" ? VIRT_TYPES::XEN : VIRT_TYPES::VM_OTHER;
}

VIRT_TYPES VirtDetector::detectVmDeviceTree()
{
    std::string compatible = readOneLineFile("/proc/device-tree/hypervisor/compatible");
    // Device-tree strings carry their C terminator in the file.
    while (!compatible.empty() && compatible.back() == '\0')
        compatible.pop_back();
    // An empty or missing compatible entry falls through to the POWERVM check.
    if (!compatible.empty()) {
        if (compatible == "linux,kvm")
            return VIRT_TYPES::KVM;
        if (compatible == "xen")
            return VIRT_TYPES::XEN;
        if (compatible == "vmware")
            return VIRT_TYPES::VMWARE;
        return VIRT_TYPES::VM_OTHER;
    }
    // A tree that also has the qemu,graphic-width node is not reported as POWERVM, even with the
    // other two nodes present.
    if (exists("/proc/device-tree/ibm,partition-name") && exists("/proc/device-tree/hmc-managed?")
        && !exists("/proc/device-tree/chosen/qemu,graphic-width"))
        return VIRT_TYPES::POWERVM;
    return VIRT_TYPES::NONE;
}

VIRT_TYPES VirtDetector::detectVmZvm()
{
    // Each line of /proc/sysinfo is tested on its own.
    static const boost::regex zvm(R"(VM.*Control Program.*z\/VM)", boost::regex::ECMAScript);
    return fileHasLine("/proc/sysinfo", zvm) ? VIRT_TYPES::ZVM : VIRT_TYPES::NONE;
}

} // namespace MorvekSubscription
