// The detector's tables and text helpers: pure functions, so these run
// outside the sandbox and without root.
#include "isolated_host.h"
#include "virt/cpuid_signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

using namespace virt_test;
using MorvekSubscription::VirtDetector;

// ---------------------------------------------------------------------------
// CPUID: the signature is built from EBX, ECX, EDX and cut at a zero byte.
std::string signatureOf(const char (&bytes)[13])
{
    // The 12 bytes are copied into three words, and cpuidSignature lays them back out. The round
    // trip checks that byte order is kept from EBX through ECX to EDX. The 13th byte is the
    // literal's terminator and is not copied.
    std::uint32_t regs[3];
    std::memcpy(regs, bytes, 12);
    return virt::cpuidSignature(regs[0], regs[1], regs[2]);
}

TEST(VirtCpuid, SignatureTable)
{
    struct Row {
        // Holds 12 signature bytes plus the string literal's terminator, so every literal must be
        // exactly 12 characters long.
        const char bytes[13];
        const char* signature;
        VT expected;
    };
    // The near misses show the rules. A zero byte cuts the signature, so "KVMKVMKVM\0XY" still
    // maps to KVM. Matching is exact, so "bhyve bhyve" without its trailing space, lowercase
    // "kvmkvmkvm", an all-zero signature and a plain CPU vendor text all give NONE.
    const Row rows[] = {
        {"XenVMMXenVMM", "XenVMMXenVMM", VT::XEN},
        {"KVMKVMKVM\0\0\0", "KVMKVMKVM", VT::KVM},
        {"Linux KVM Hv", "Linux KVM Hv", VT::KVM},
        {"TCGTCGTCGTCG", "TCGTCGTCGTCG", VT::QEMU},
        {"VMwareVMware", "VMwareVMware", VT::VMWARE},
        {"Microsoft Hv", "Microsoft Hv", VT::MICROSOFT},
        {"bhyve bhyve ", "bhyve bhyve ", VT::BHYVE},
        {"QNXQVMBSQG\0\0", "QNXQVMBSQG", VT::QNX},
        {"ACRNACRNACRN", "ACRNACRNACRN", VT::ACRN},
        {"SRESRESRESRE", "SRESRESRESRE", VT::SRE},
        {"Apple VZ\0\0\0\0", "Apple VZ", VT::APPLE},
        // Near misses.
        {"bhyve bhyve\0", "bhyve bhyve", VT::NONE},
        {"KVMKVMKVM\0XY", "KVMKVMKVM", VT::KVM},
        {"kvmkvmkvm\0\0\0", "kvmkvmkvm", VT::NONE},
        {"\0\0\0\0\0\0\0\0\0\0\0\0", "", VT::NONE},
        {"GenuineIntel", "GenuineIntel", VT::NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.signature);
        std::string signature = signatureOf(row.bytes);
        EXPECT_EQ(signature, row.signature);
        EXPECT_EQ(name(virt::hypervisorFromSignature(signature)), name(row.expected));
    }
}

// ---------------------------------------------------------------------------
// Texts.
TEST(VirtHelpers, ParseKeyValue)
{
    using Pair = std::pair<std::string, std::string>;
    // The result is (value, key), value first. The split happens at the first separator, so
    // "a=b=c" gives "b=c". The value is trimmed of spaces, tabs and the newline, while the key is
    // kept untrimmed as " key ". With no separator, both parts are empty.
    EXPECT_EQ(VirtDetector::parseKeyValue("TracerPid:\t0", ':'), Pair("0", "TracerPid"));
    EXPECT_EQ(VirtDetector::parseKeyValue("no separator", ':'), Pair("", ""));
    EXPECT_EQ(VirtDetector::parseKeyValue("a=b=c", '='), Pair("b=c", "a"));
    EXPECT_EQ(VirtDetector::parseKeyValue(" key =  value \n", '='), Pair("value", " key "));
    EXPECT_EQ(VirtDetector::parseKeyValue("container=", '='), Pair("", "container"));
    EXPECT_EQ(VirtDetector::parseKeyValue("", '='), Pair("", ""));
}

// Only exact lowercase texts match. Any other text, including an empty string, "Docker" and "kvm "
// with its space, maps to CONTAINER_OTHER rather than NONE.
TEST(VirtHelpers, EveryListedTextMapsToItsKind)
{
    // The names systemd-detect-virt --list prints, machines first.
    const std::pair<const char*, VT> rows[] = {
        {"none", VT::NONE}, {"kvm", VT::KVM}, {"amazon", VT::AMAZON}, {"qemu", VT::QEMU},
        {"bochs", VT::BOCHS}, {"xen", VT::XEN}, {"uml", VT::UML}, {"vmware", VT::VMWARE},
        {"oracle", VT::ORACLE}, {"microsoft", VT::MICROSOFT}, {"zvm", VT::ZVM},
        {"parallels", VT::PARALLELS}, {"bhyve", VT::BHYVE}, {"qnx", VT::QNX}, {"acrn", VT::ACRN},
        {"powervm", VT::POWERVM}, {"apple", VT::APPLE}, {"sre", VT::SRE}, {"google", VT::GOOGLE},
        {"vm-other", VT::VM_OTHER}, {"systemd-nspawn", VT::SYSTEMD_NSPAWN},
        {"lxc-libvirt", VT::LXC_LIBVIRT}, {"lxc", VT::LXC}, {"openvz", VT::OPENVZ},
        {"docker", VT::DOCKER}, {"podman", VT::PODMAN}, {"rkt", VT::RKT}, {"wsl", VT::WSL},
        {"proot", VT::PROOT}, {"pouch", VT::POUCH}, {"container-other", VT::CONTAINER_OTHER},
        {"", VT::CONTAINER_OTHER}, {"Docker", VT::CONTAINER_OTHER}, {"kvm ", VT::CONTAINER_OTHER},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(name(VirtDetector::stringToVirtType(text)), name(expected));
    }
}

TEST(VirtHelpers, KindOfEveryValue)
{
    // The range runs past both ends of the kinds so that values outside them are checked as well.
    // Machines are 1 to 19, containers 20 to 30 and the live CD is 31. Every other value belongs
    // to none of the three.
    for (int value = -30; value <= 40; ++value) {
        SCOPED_TRACE(value);
        auto type = static_cast<VT>(value);
        EXPECT_EQ(VirtDetector::isVmType(type), value >= 1 && value <= 19);
        EXPECT_EQ(VirtDetector::isContainerType(type), value >= 20 && value <= 30);
        EXPECT_EQ(VirtDetector::isLiveCdType(type), value == 31);
    }
}

} // namespace
