#pragma once

#include "pki/certificate_file.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pki {

// One X.509 certificate read from a PEM file. A file that cannot be read
// gives an object that is not loaded; every query then answers empty.
// Copies share the parsed certificate.
class Certificate {
public:
    enum class Type : int { Generic = 0, Product = 1, Consumer = 2, Entitlement = 3 };

    static void deleter(X509* x509);

    explicit Certificate(const std::string& path);
    Certificate(const std::string& path, Parsing parsing);
    virtual ~Certificate();
    Certificate(const Certificate&) = default;
    Certificate& operator=(const Certificate&) = default;
    Certificate(Certificate&&) = default;
    Certificate& operator=(Certificate&&) = default;

    virtual Type getType() const;
    virtual std::string getSerialNumber() const;

    // Takes ownership of x509; the result has an empty path.
    static Certificate fromX509(X509* x509);
    // Every certificate of a PEM file in file order, up to the first block
    // that cannot be parsed.
    static std::vector<Certificate> fromChain(const std::string& path);

    bool isLoaded() const;
    bool isExpired() const;
    bool isValid() const;
    std::pair<time_t, time_t> getLifeTime() const;
    std::string getSubject() const;
    std::string getIssuer() const;
    std::string getNotBefore() const;
    std::string getNotAfter() const;
    std::string getSignatureAlgorithm() const;
    std::string getPublicKeyAlgorithm() const;
    std::optional<long> getCertificateVersion() const;
    const std::string& path() const;
    std::shared_ptr<X509> getX509() const;
    std::string getCustomField(std::string_view oid) const;
    std::map<std::string, std::string> getCustomFields() const;
    // Equal when both stand for the same file (same path), whatever their
    // content: on purpose, since the stores manage certificates as files,
    // and two files holding the same certificate are still two entries.
    bool operator==(const Certificate& other) const;
    bool isExists() const;
    bool remove();
    Parsing parsing() const { return m_parsing; }

    // The text of an extension's value octets: the DER string it holds
    // (UTF8String, IA5String or PrintableString); any other value falls back
    // to the octets from the first letter or digit on.
    static std::string parseExtensionValue(const ASN1_STRING* value);

protected:
    Certificate() = default;

    std::string getSubjectField(const std::string& key) const;

private:
    void load();

    std::string m_path;
    std::shared_ptr<X509> m_x509;
    Parsing m_parsing = Parsing::Full;
};

} // namespace pki
