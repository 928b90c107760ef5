#pragma once

#include "morvek-subscription/export.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace MorvekSubscription {

// Tells whether the host runs from a live medium, in a container or in a
// virtual machine, and of which kind. Every call probes the host again;
// nothing is cached. Like every call into the library, one at a time (see
// morvek_subscription.h); the replaceable CPUID handler is process-wide.
class MS_EXPORT VirtDetector {
public:
    // 1 to 19 are virtual machines, 20 to 30 containers, 31 a live medium.
    enum class VIRT_TYPES : int {
        NONE = 0,
        KVM = 1,
        AMAZON = 2,
        QEMU = 3,
        BOCHS = 4,
        XEN = 5,
        UML = 6,
        VMWARE = 7,
        ORACLE = 8,
        MICROSOFT = 9,
        ZVM = 10,
        PARALLELS = 11,
        BHYVE = 12,
        QNX = 13,
        ACRN = 14,
        POWERVM = 15,
        SRE = 16,
        APPLE = 17,
        GOOGLE = 18,
        VM_OTHER = 19,
        SYSTEMD_NSPAWN = 20,
        LXC = 21,
        LXC_LIBVIRT = 22,
        OPENVZ = 23,
        DOCKER = 24,
        PODMAN = 25,
        RKT = 26,
        WSL = 27,
        PROOT = 28,
        POUCH = 29,
        CONTAINER_OTHER = 30,
        LIVE_CD = 31,
        NO_ANSWER = -22,
    };

    // The overall answer: live medium, then systemd-detect-virt, then the
    // library's own container and virtual machine probes. Never NO_ANSWER.
    static VIRT_TYPES detectVirtualization();

    static bool detectLiveCd();
    static VIRT_TYPES detectViaSystemd();
    static VIRT_TYPES detectContainer();
    static VIRT_TYPES detectContainerFiles();

    static VIRT_TYPES detectVm();
    static VIRT_TYPES detectVmDmi();
    static VIRT_TYPES detectVmCpuid();
    static VIRT_TYPES detectVmCpuidDefault();
    static VIRT_TYPES detectVmUml();
    static VIRT_TYPES detectVmXen();
    static VIRT_TYPES detectVmHypervisor();
    static VIRT_TYPES detectVmDeviceTree();
    static VIRT_TYPES detectVmZvm();

    static std::optional<std::string> getRootFilesystemType();

    // Runs a program found in PATH (or given by an absolute path) directly,
    // without a shell: args is split at white space into separate arguments
    // and nothing in either text is interpreted. Standard input is
    // /dev/null. Returns the program's standard output, or no value when
    // the program cannot be found or started.
    static std::optional<std::string> executeCommand(const std::string& command,
                                                     const std::string& args);

    static VIRT_TYPES stringToVirtType(const std::string& text);
    static std::string readOneLineFile(const std::string& path);
    static std::string findLineWithValue(const std::string& path, const std::string& value);
    static std::vector<std::string> readEnvironFile(const std::string& path);
    static std::vector<std::string> readEnvironFile(int pid);

    // Splits at the first ch: first member the trimmed value after it,
    // second member the key before it; both empty when ch does not occur.
    static std::pair<std::string, std::string> parseKeyValue(const std::string& text, char ch);

    static bool isVmType(VIRT_TYPES t);
    static bool isContainerType(VIRT_TYPES t);
    static bool isLiveCdType(VIRT_TYPES t);

    // A prefix put in front of the live-medium, mount table, container
    // marker and DMI paths (empty by default).
    static void setRootDir(const std::string& dir);
    // Replaces the CPUID probe; an empty handler makes it report NONE.
    static void setCpuidHandler(const std::function<VIRT_TYPES()>& handler);

private:
    static std::string& rootDir();
    static std::function<VIRT_TYPES()>& cpuidHandler();
    static std::string rooted(const std::string& path);
    static bool exists(const std::string& path);
};

} // namespace MorvekSubscription
