/*
 * A full-parsed Certificate of type Consumer whose uuid and owner are read from subject fields;
 * both read empty when loading failed.
 */
#include "pki/consumer_cert.h"

namespace pki {

ConsumerCert::ConsumerCert(const std::string& path)
    : Certificate(path)
{
}

ConsumerCert::~ConsumerCert() = default;

Certificate::Type ConsumerCert::getType() const
{
    return Type::Consumer;
}

std::string ConsumerCert::getUuid() const
{
    return getSubjectField("CN");
}

std::string ConsumerCert::getOwner() const
{
    return getSubjectField("O");
}

} // namespace pki
