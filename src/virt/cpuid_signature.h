#pragma once

#include "morvek-subscription/virt_detector.h"

#include <cstdint>
#include <string>

namespace virt {

// The hypervisor vendor signature of CPUID leaf 0x40000000: the bytes of
// EBX, ECX and EDX in that order, each in memory order, cut at the first
// zero byte.
std::string cpuidSignature(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx);

// The kind of virtual machine a signature names; NONE for one we don't know.
MorvekSubscription::VirtDetector::VIRT_TYPES hypervisorFromSignature(const std::string& signature);

} // namespace virt
