#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pki {

class EntitlementCert;

// What status and listings read from one entitlement certificate, taken
// from it in one go so the parsed certificate need not be kept. Each text
// reads as the EntitlementCert query of the same name. A cache holds one of
// these per installed certificate, so the texts share one buffer.
class EntitlementSummary {
public:
    static EntitlementSummary read(const X509* x509, const std::string& path);
    static EntitlementSummary of(const EntitlementCert& cert);

    std::string_view path() const { return text(Path); }
    // Upper-case hexadecimal, left-padded with '0' to 40 digits.
    std::string_view serial() const { return text(Serial); }
    std::string_view id() const { return text(Id); }
    std::string_view owner() const { return text(Owner); }
    std::string_view productId() const { return text(ProductId); }
    std::string_view name() const { return text(Name); }
    std::string_view version() const { return text(Version); }
    std::string_view arch() const { return text(Arch); }
    std::string_view grade() const { return text(Grade); }
    std::int64_t notBefore() const { return m_notBefore; }
    std::int64_t notAfter() const { return m_notAfter; }

private:
    enum Field { Path, Serial, Id, Owner, ProductId, Name, Version, Arch, Grade, FieldCount };

    std::string_view text(Field field) const
    {
        return std::string_view(m_text).substr(m_ends[field] - length(field), length(field));
    }
    std::uint32_t length(Field field) const
    {
        return m_ends[field] - (field == 0 ? 0 : m_ends[field - 1]);
    }
    std::string m_text;
    std::array<std::uint32_t, FieldCount> m_ends{};
    std::int64_t m_notBefore = 0;
    std::int64_t m_notAfter = 0;
};

} // namespace pki
