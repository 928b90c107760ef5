/*
 * Builds an EntitlementSummary by reading the serial, subject attributes, product extensions and
 * validity times from an X509 in one pass. It then packs the path and the eight texts into one
 * buffer and records a running end offset for each. A null certificate still gives a summary: the
 * path is stored, every other text is empty and both times are zero. of() passes the parsed
 * certificate and path of an EntitlementCert.
 */
#include "pki/entitlement_summary.h"

#include "pki/entitlement_cert.h"
#include "pki/pki_utils.h"
#include "pki/product_extensions.h"

namespace pki {

EntitlementSummary EntitlementSummary::read(const X509* x509, const std::string& path)
{
    EntitlementSummary summary;
    std::string serial;
    std::string id;
    std::string owner;
    ProductExtensions fields;
    if (x509) {
        serial = entitlementSerial(X509_get0_serialNumber(x509));
        const auto subject = parseString(X509NameToString(X509_get_subject_name(x509)));
        const auto attribute = [&subject](const char* key) {
            const auto it = subject.find(key);
            return it == subject.end() ? std::string() : it->second;
        };
        id = attribute("CN");
        owner = attribute("O");
        fields = ProductExtensions::read(x509);
        summary.m_notBefore = ASN1TimeToSeconds(X509_get0_notBefore(x509));
        summary.m_notAfter = ASN1TimeToSeconds(X509_get0_notAfter(x509));
    }
    // In the order of the fields.
    std::size_t field = 0;
    // This order must match the Field enum, because each text is found through the end offset at
    // its index. For example, path "a" followed by serial "0F" gives ends 1 and 3, so the serial
    // is bytes [1,3) of the buffer.
    const std::array<const std::string*, FieldCount> texts{
        &path, &serial, &id, &owner, &fields.id, &fields.name, &fields.version, &fields.arch,
        &fields.grade};
    for (const std::string* text : texts) {
        summary.m_text += *text;
        // Each end is the buffer size after appending, so an empty text repeats the previous end
        // and gets length 0.
        summary.m_ends[field++] = static_cast<std::uint32_t>(summary.m_text.size());
    }
    // This drops the spare capacity left by the repeated appends, since one summary is kept per
    // installed certificate.
    summary.m_text.shrink_to_fit();
    return summary;
}

EntitlementSummary EntitlementSummary::of(const EntitlementCert& cert)
{
    return read(cert.getX509().get(), cert.path());
}

} // namespace pki
