/*
 * Decides which container, if any, the process runs in by trying sources in a fixed order and
 * returning at the first that answers: OpenVZ proc entries, the kernel release, a proot tracer,
 * the container-manager file, PID 1's environment, the systemd container file, then marker files
 * under the root directory.
 */
#include "morvek-subscription/virt_detector.h"

#include "foundation/parse.h"

namespace MorvekSubscription {

VirtDetector::VIRT_TYPES VirtDetector::detectContainer()
{
    if (exists("/proc/vz") && !exists("/proc/bc"))
        return VIRT_TYPES::OPENVZ;

    std::string osRelease = parse::toLower(readOneLineFile("/proc/sys/kernel/osrelease"));
    if (osRelease.find("microsoft") != std::string::npos || osRelease.find("wsl") != std::string::npos)
        return VIRT_TYPES::WSL;

    std::string tracer = findLineWithValue("/proc/self/status", "TracerPid");
    // Example: "TracerPid:\t42" gives "42", not "0", so PID 1's name is checked; a missing line
    // gives empty text and skips this.
    if (!tracer.empty() && parseKeyValue(tracer, ':').first != "0") {
        if (parse::trim(readOneLineFile("/proc/1/comm")) == "proot")
            return VIRT_TYPES::PROOT;
    }

    std::string manager = parse::trim(readOneLineFile("/run/host/container-manager"));
    if (!manager.empty()) {
        if (manager == "oci") {
            VIRT_TYPES files = detectContainerFiles();
            // "oci" alone names no engine, so the marker files decide, with CONTAINER_OTHER when
            // neither exists.
            return files != VIRT_TYPES::NONE ? files : VIRT_TYPES::CONTAINER_OTHER;
        }
        return stringToVirtType(manager);
    }

    for (const auto& entry : readEnvironFile(1)) {
        if (entry.find('=') == std::string::npos)
            continue;
        // parseKeyValue returns the text after the separator first, so value and key bind in that
        // order.
        auto [value, key] = parseKeyValue(entry, '=');
        if (key == "container")
            return stringToVirtType(value);
    }

    std::string container = parse::trim(readOneLineFile("/run/systemd/container"));
    if (!container.empty())
        return stringToVirtType(container);

    return detectContainerFiles();
}

VirtDetector::VIRT_TYPES VirtDetector::detectContainerFiles()
{
    if (exists(rooted("/.dockerenv")))
        return VIRT_TYPES::DOCKER;
    if (exists(rooted("/run/.containerenv")))
        return VIRT_TYPES::PODMAN;
    return VIRT_TYPES::NONE;
}

} // namespace MorvekSubscription
