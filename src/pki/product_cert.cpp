/*
 * Answers queries on an installed product's certificate. Each query reads one product extension
 * through the base Certificate's custom field lookup, keyed by the product identifiers. Unlike
 * EntitlementCert, edition and execution come from their own extensions and are not derived from
 * the product name.
 */
#include "pki/product_cert.h"

#include "pki/keys.h"

namespace pki {

ProductCert::ProductCert(const std::string& path)
    : Certificate(path, Parsing::FieldsOnly)
{
}

ProductCert::~ProductCert() = default;

Certificate::Type ProductCert::getType() const
{
    return Type::Product;
}

std::string ProductCert::getId() const
{
    return getCustomField(keys::product::id);
}

std::string ProductCert::getName() const
{
    return getCustomField(keys::product::name);
}

std::string ProductCert::getVersion() const
{
    return getCustomField(keys::product::version);
}

std::string ProductCert::getArch() const
{
    return getCustomField(keys::product::arch);
}

std::string ProductCert::getEdition() const
{
    return getCustomField(keys::product::edition);
}

std::string ProductCert::getExecution() const
{
    return getCustomField(keys::product::execution);
}

} // namespace pki
