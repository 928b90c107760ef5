#include "stores/intermediate_certificates_manager.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"
#include "pki/ca.h"
#include "pki/certificate_file.h"
#include "pki/openssl_ptr.h"
#include "pki/pki_utils.h"
#include "pki/verify.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <filesystem>

namespace fs = std::filesystem;

IntermediateCertificatesManager::IntermediateCertificatesManager()
    : m_directory(Singleton<Config>::instance()->intermediateCertDir())
{
}

std::string IntermediateCertificatesManager::makePath() const
{
    return (fs::path(m_directory) / "intermediate-chain.pem").string();
}

bool IntermediateCertificatesManager::holdsCertificate(const std::string& pem)
{
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    // The text comes from the server: a block marked as encrypted must not
    // make OpenSSL ask the host program's terminal for a pass phrase.
    const pki::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        ERR_clear_error();
        return false;
    }
    // Every certificate block must read: a chain cut short or garbled
    // after a good first certificate is no chain to keep.
    int count = 0;
    ERR_clear_error();
    // Read directly: the end of the text must be told from a broken block
    // by the reason OpenSSL leaves queued.
    while (pki::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, pki::refusePassphrase, nullptr)})
        ++count;
    const unsigned long reason = ERR_peek_last_error();
    const bool cleanEnd = ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE;
    // A failed parse leaves its reasons queued; they must not show up as
    // the cause of some later, unrelated OpenSSL failure.
    ERR_clear_error();
    return count > 0 && cleanEnd;
}

bool IntermediateCertificatesManager::saveCertificate(const std::string& pem)
{
    if (!holdsCertificate(pem)) {
        Logger::print(Logger::Error, I18n("The intermediate certificate chain holds no certificate"),
                      makePath());
        return false;
    }
    return pki::writeCert(pem, makePath());
}

std::vector<pki::Certificate> IntermediateCertificatesManager::getIntermediateChain() const
{
    return pki::Certificate::fromChain(makePath());
}

bool IntermediateCertificatesManager::clear(std::error_code* ec)
{
    const std::string path = makePath();
    std::error_code statusError;
    if (fs::status(path, statusError).type() == fs::file_type::not_found)
        return true;
    if (ec)
        return fs::remove(path, *ec);
    return fs::remove(path);
}

bool IntermediateCertificatesManager::verifyIntermediateChain() const
{
    return pki::verifyChain(utils::getCA(), getIntermediateChain());
}
