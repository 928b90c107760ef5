#include "pki/entitlement_cert.h"

#include "foundation/utils.h"
#include "pki/keys.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace pki {

EntitlementCert::EntitlementCert(const std::string& path)
    : Certificate(path)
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
    if (!x509)
        return {};
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509.get()), nullptr);
    std::string text;
    if (number) {
        if (char* hex = BN_bn2hex(number)) {
            text = fmt::format("{:0>40}", hex);
            OPENSSL_free(hex);
        }
        BN_free(number);
    }
    ERR_clear_error();
    return text;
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
    return {getProductId()};
}

bool EntitlementCert::validateById(const std::string& id) const
{
    return getProductId() == id;
}

} // namespace pki
