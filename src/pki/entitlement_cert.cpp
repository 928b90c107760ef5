/*
 * Reads an entitlement certificate's fields from the base Certificate on each call: the
 * entitlement id and owner come from the subject's CN and O attributes, and the granted product
 * comes from custom extensions looked up by the product identifiers. The serial is reported as
 * padded hexadecimal. Edition and execution are derived from the product name through utility
 * helpers. The class keeps no state of its own.
 */
#include "pki/entitlement_cert.h"

#include "foundation/utils.h"
#include "pki/keys.h"
#include "pki/pki_utils.h"

namespace pki {

EntitlementCert::EntitlementCert(const std::string& path)
    : Certificate(path, Parsing::FieldsOnly)
{
}

EntitlementCert::~EntitlementCert() = default;

Certificate::Type EntitlementCert::getType() const
{
    return Type::Entitlement;
}

std::string EntitlementCert::getSerialNumber() const
{
    const auto x509 = getX509();
    // A certificate that failed to load has a null X509, so its serial is an empty string rather
    // than forty zeros.
    return x509 ? entitlementSerial(X509_get0_serialNumber(x509.get())) : std::string();
}

std::string EntitlementCert::getId() const
{
    return getSubjectField("CN");
}

std::string EntitlementCert::getOwner() const
{
    return getSubjectField("O");
}

std::string EntitlementCert::getProductId() const
{
    return getCustomField(keys::product::id);
}

std::string EntitlementCert::getName() const
{
    return getCustomField(keys::product::name);
}

std::string EntitlementCert::getVersion() const
{
    return getCustomField(keys::product::version);
}

std::string EntitlementCert::getArch() const
{
    return getCustomField(keys::product::arch);
}

std::string EntitlementCert::getGrade() const
{
    return getCustomField(keys::product::grade);
}

std::string EntitlementCert::getEdition() const
{
    return utils::getProductEdition(getName());
}

std::string EntitlementCert::getExecution() const
{
    return utils::getProductExecution(getName());
}

std::set<std::string> EntitlementCert::getProductList() const
{
    // The set always holds exactly one element, even when the certificate has no id extension; in
    // that case the element is the empty string.
    return {getProductId()};
}

bool EntitlementCert::validateById(const std::string& id) const
{
    // A certificate without the id extension has an empty product id, so it matches only an empty
    // id.
    return getProductId() == id;
}

} // namespace pki
