#pragma once

#include "pki/file_stamp.h"
#include "pki/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace pki {

// How a certificate is parsed. OpenSSL decodes a certificate's public key
// while parsing it, which costs most of the parse; FieldsOnly parses in a
// library context that has no key decoders, so the key stays undecoded and
// every other field reads the same. Whatever verifies a signature or uses
// the key parses Full.
enum class Parsing { Full, FieldsOnly };

// Certificates are never encrypted; without this OpenSSL's default callback
// would prompt on the host program's terminal for an encrypted PEM block.
int refusePassphrase(char* buffer, int size, int writing, void* data);

// The first certificate of a PEM file, read through one descriptor: the
// file is opened once and checked through that descriptor, so what is
// checked is what is parsed, and a directory or a FIFO in the file's place
// is refused without blocking.
class CertificateFile {
public:
    enum class Outcome { Loaded, Missing, Unopenable, Unparsable };

    static CertificateFile read(const std::string& path, Parsing parsing);

    // The first certificate of PEM text; empty when none parses.
    static X509Ptr readPem(FILE* file, Parsing parsing);
    static X509Ptr readPem(BIO* bio, Parsing parsing);

    // The same certificate parsed Full, for a signature check.
    static X509Ptr reparseFull(X509* x509);

    Outcome outcome() const { return m_outcome; }
    // The file's identity as the descriptor saw it; empty unless it opened.
    const FileStamp& stamp() const { return m_stamp; }
    X509Ptr take() { return std::move(m_x509); }

    // The warning every certificate reader logs for a failed outcome.
    static void logFailure(Outcome outcome, const std::string& path);

private:
    Outcome m_outcome = Outcome::Missing;
    X509Ptr m_x509;
    FileStamp m_stamp;
};

} // namespace pki
