/*
 * Turns three CPUID register values into a signature string and maps known signatures to a machine
 * kind by exact match against a table.
 */
#include "virt/cpuid_signature.h"

#include <cstring>
#include <utility>

namespace virt {

using VIRT_TYPES = MorvekSubscription::VirtDetector::VIRT_TYPES;

std::string cpuidSignature(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx)
{
    char bytes[12];
    std::memcpy(bytes, &ebx, 4);
    std::memcpy(bytes + 4, &ecx, 4);
    std::memcpy(bytes + 8, &edx, 4);
    std::string signature(bytes, sizeof bytes);
    auto zero = signature.find('\0');
    // Example: when EDX's first byte in memory is zero, the signature is the 8 bytes of EBX and
    // ECX.
    if (zero != std::string::npos)
        signature.resize(zero);
    return signature;
}

VIRT_TYPES hypervisorFromSignature(const std::string& signature)
{
    static const std::pair<const char*, VIRT_TYPES> table[] = {
        {"XenVMMXenVMM", VIRT_TYPES::XEN},
        {"KVMKVMKVM", VIRT_TYPES::KVM},
        {"Linux KVM Hv", VIRT_TYPES::KVM},
        {"TCGTCGTCGTCG", VIRT_TYPES::QEMU},
        {"VMwareVMware", VIRT_TYPES::VMWARE},
        {"Microsoft Hv", VIRT_TYPES::MICROSOFT},
        {"bhyve bhyve ", VIRT_TYPES::BHYVE},
        {"QNXQVMBSQG", VIRT_TYPES::QNX},
        {"ACRNACRNACRN", VIRT_TYPES::ACRN},
        {"SRESRESRESRE", VIRT_TYPES::SRE},
        {"Apple VZ", VIRT_TYPES::APPLE},
    };
    for (const auto& [text, type] : table) {
        // Whole-string equality: a signature with extra or missing characters relative to every
        // entry gives NONE.
        if (signature == text)
            return type;
    }
    return VIRT_TYPES::NONE;
}

} // namespace virt
