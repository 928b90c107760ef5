#pragma once

#include "pki/entitlement_cert.h"

#include <sys/types.h>

#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The entitlement certificates and their private keys, one pair per
// entitlement, named by the entitlement's serial: "S.pem" and "S-key.pem"
// in the entitlement certificate directory.
class EntitlementManager {
public:
    EntitlementManager();

    // Both refuse (logged, false) a serial that is not a plain hexadecimal
    // or decimal number, since the serial becomes a file name.
    bool saveCertificate(const std::string& pem, const std::string& serial);
    bool saveKey(const std::string& pem, const std::string& serial);
    // Stores a certificate and its key as one: either both new files are in
    // place, or neither is and whatever stood under their names before is
    // kept (logged, false).
    bool savePair(const std::string& certPem, const std::string& keyPem, const std::string& serial);

    // Deletes "serial.pem" and then "serial-key.pem"; *error gets the
    // system's text of the first failure.
    bool remove(const std::string& serial, std::string* error);

    // Deletes the file a certificate was loaded from and its key sibling,
    // whatever form of the serial the file was named with. A key sibling
    // that is not there counts as deleted; the certificate must be there.
    bool remove(const pki::EntitlementCert& cert, std::string* error);

    std::set<std::string> getEntitlementFiles() const;
    std::set<std::string> getInstalledSerials() const;
    std::list<pki::EntitlementCert> getInstalledCerts() const;

    // The names of the certificate files (keys excluded), in name order.
    // *stable is false when the names could change while the directory
    // itself stays unchanged (an entry is a symbolic link), or when the
    // directory could not be listed.
    std::vector<std::string> listCertificateNames(bool* stable) const;

    // The first installed certificate, in file-name order, whose serial has
    // the same numeric value as the given one.
    std::optional<pki::EntitlementCert> findCertificate(const std::string& serial) const;

    bool clear();

    const std::string& getDirectory() const { return m_directory; }

    // A serial may name a file only when it is 1 to 40 hexadecimal digits
    // or a run of decimal digits.
    static bool isValidSerial(const std::string& serial);

    // Whether two serial texts denote the same number. The server writes
    // serials in decimal, certificates report 40 hexadecimal digits: a text
    // of at least 40 characters or with a hexadecimal letter is read as
    // hexadecimal, any other run of digits as decimal. Texts that are no
    // number match nothing.
    static bool sameSerial(const std::string& a, const std::string& b);

    // The key file that belongs to a certificate file: the part of its
    // name before the first ".pem", followed by "-key.pem".
    static std::string keyPathOf(const std::string& certPath);

private:
    // The entitlement file names into *names, in name order, keys left out
    // when asked; false when the directory exists but cannot be listed
    // (logged), in which case *names is empty. *sawLink tells whether an
    // entry is a symbolic link.
    bool listFiles(std::vector<std::string>* names, bool withKeys, bool* sawLink = nullptr) const;
    bool writeFile(const std::string& pem, const std::string& serial, const std::string& suffix,
                   std::optional<mode_t> mode) const;

    std::string m_directory;
};
