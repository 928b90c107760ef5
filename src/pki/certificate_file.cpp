#include "pki/certificate_file.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pki {
namespace {

// A context with only the "null" provider: loading it keeps OpenSSL from
// activating the default provider there, so no key decoder exists in it.
// Made once and kept for the life of the process, since the certificates
// parsed in it refer to it. Without it, fields are parsed Full.
OSSL_LIB_CTX* fieldsOnlyContext()
{
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made && !OSSL_PROVIDER_load(made, "null")) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        ERR_clear_error();
        return made;
    }();
    return context;
}

// An empty certificate bound to the parsing's context, for the reader to
// fill; null means the default context.
X509* emptyCertificate(Parsing parsing)
{
    if (parsing != Parsing::FieldsOnly)
        return nullptr;
    OSSL_LIB_CTX* context = fieldsOnlyContext();
    return context ? X509_new_ex(context, nullptr) : nullptr;
}

template <typename Read>
X509Ptr readInto(Parsing parsing, Read read)
{
    X509* target = emptyCertificate(parsing);
    X509* parsed = read(target ? &target : nullptr);
    ERR_clear_error();
    // A parsed certificate is the target itself. On a failed parse OpenSSL
    // has freed the target and cleared the pointer, or left it untouched
    // when it found no certificate block at all.
    X509Ptr owned(parsed ? parsed : target);
    return parsed ? std::move(owned) : nullptr;
}

bool existsForReading(const std::string& path)
{
    std::error_code ec;
    const auto type = fs::status(path, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

} // namespace

int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

X509Ptr CertificateFile::readPem(FILE* file, Parsing parsing)
{
    return readInto(parsing, [file](X509** target) {
        return PEM_read_X509(file, target, refusePassphrase, nullptr);
    });
}

X509Ptr CertificateFile::readPem(BIO* bio, Parsing parsing)
{
    return readInto(parsing, [bio](X509** target) {
        return PEM_read_bio_X509(bio, target, refusePassphrase, nullptr);
    });
}

X509Ptr CertificateFile::reparseFull(X509* x509)
{
    unsigned char* der = nullptr;
    const int length = x509 ? i2d_X509(x509, &der) : -1;
    const OpenSslBytesPtr encoding(der);
    const unsigned char* cursor = der;
    X509Ptr full(length > 0 ? d2i_X509(nullptr, &cursor, length) : nullptr);
    ERR_clear_error();
    return full;
}

CertificateFile CertificateFile::read(const std::string& path, Parsing parsing)
{
    CertificateFile result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.m_outcome = existsForReading(path) ? Outcome::Unopenable : Outcome::Missing;
        return result;
    }
    struct stat status {};
    FILE* file = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        file = fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        result.m_outcome = Outcome::Unopenable;
        return result;
    }
    result.m_stamp = FileStamp::of(status);
    result.m_x509 = readPem(file, parsing);
    std::fclose(file);
    result.m_outcome = result.m_x509 ? Outcome::Loaded : Outcome::Unparsable;
    return result;
}

void CertificateFile::logFailure(Outcome outcome, const std::string& path)
{
    switch (outcome) {
    case Outcome::Loaded:
        return;
    case Outcome::Missing:
        Logger::print(Logger::Warning, I18n("File {} does not exists", path));
        return;
    case Outcome::Unopenable:
        Logger::print(Logger::Warning, I18n("Failed to open certificate file"), path);
        return;
    case Outcome::Unparsable:
        Logger::print(Logger::Warning, I18n("Failed to read X509 certificate from file"), path);
        return;
    }
}

} // namespace pki
