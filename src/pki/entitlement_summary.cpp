#include "pki/entitlement_summary.h"

#include "pki/entitlement_cert.h"
#include "pki/pki_utils.h"
#include "pki/product_extensions.h"

namespace pki {

EntitlementSummary EntitlementSummary::read(const X509* x509, const std::string& path)
{
    EntitlementSummary summary;
    summary.path = path;
    if (!x509)
        return summary;
    summary.serial = entitlementSerial(X509_get0_serialNumber(x509));
    const auto subject = parseString(X509NameToString(X509_get_subject_name(x509)));
    const auto attribute = [&subject](const char* key) {
        const auto it = subject.find(key);
        return it == subject.end() ? std::string() : it->second;
    };
    summary.id = attribute("CN");
    summary.owner = attribute("O");
    ProductExtensions fields = ProductExtensions::read(x509);
    summary.productId = std::move(fields.id);
    summary.name = std::move(fields.name);
    summary.version = std::move(fields.version);
    summary.arch = std::move(fields.arch);
    summary.grade = std::move(fields.grade);
    summary.notBefore = ASN1TimeToCTime(X509_get0_notBefore(x509));
    summary.notAfter = ASN1TimeToCTime(X509_get0_notAfter(x509));
    return summary;
}

EntitlementSummary EntitlementSummary::of(const EntitlementCert& cert)
{
    return read(cert.getX509().get(), cert.path());
}

} // namespace pki
