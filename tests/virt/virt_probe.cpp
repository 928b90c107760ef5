// Prints what the detector finds on the machine it runs on, next to the
// answer of the machine's own systemd-detect-virt, for comparison by eye.
// It judges nothing: any answer is fine as long as nothing crashes.
#include "isolated_host.h"

#include <iostream>

int main()
{
    using MorvekSubscription::VirtDetector;
    using virt_test::name;

    auto systemd = VirtDetector::executeCommand("systemd-detect-virt", "");
    std::string systemdText = "(not available)";
    if (systemd) {
        systemdText = *systemd;
        while (!systemdText.empty() && (systemdText.back() == '\n' || systemdText.back() == ' '))
            systemdText.pop_back();
    }
    auto rootType = VirtDetector::getRootFilesystemType();

    // Run first: the virtual-machine probes print a line of their own.
    auto overall = VirtDetector::detectVirtualization();
    auto container = VirtDetector::detectContainer();
    auto vm = VirtDetector::detectVm();

    std::cout << "systemd-detect-virt prints:   " << systemdText << "\n"
              << "detectVirtualization:         " << name(overall) << "\n"
              << "  detectLiveCd:               " << (VirtDetector::detectLiveCd() ? "true" : "false") << "\n"
              << "  detectViaSystemd:           " << name(VirtDetector::detectViaSystemd()) << "\n"
              << "  detectContainer:            " << name(container) << "\n"
              << "  detectVm:                   " << name(vm) << "\n"
              << "  detectVmCpuidDefault:       " << name(VirtDetector::detectVmCpuidDefault()) << "\n"
              << "  root file system:           " << (rootType ? *rootType : "(unknown)") << std::endl;
    return 0;
}
