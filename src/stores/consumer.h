#pragma once

#include "pki/consumer_cert.h"

#include <cpprest/json.h>

#include <memory>
#include <string>
#include <vector>

// The host's identity as a consumer of the subscription server, kept as
// "cert.pem" and "key.pem" in the consumer certificate directory. One per
// process, through Singleton<Consumer>.
class Consumer {
public:
    Consumer();

    const std::string& getUuid() const;
    bool isValid() const;
    std::shared_ptr<pki::ConsumerCert> getCert() const;
    const std::string& getOwner() const;

    // Built from the configuration on every call.
    std::string getConsumerDir() const;
    std::string getCertFile() const;
    std::string getKeyFile() const;

    bool saveCert() const;
    bool saveKey() const;
    // Writes the key and the certificate as one identity: when either
    // cannot be written, the files stay as they were before (no key
    // without its certificate, no certificate without its key).
    bool saveIdentity() const;

    // Takes the identity from a registration reply; the parsed certificate
    // is dropped until the next load.
    void fromJson(const web::json::value& record);
    // Reads "cert.*" and "key.*" entries of dir into the fields; fields no
    // entry sets keep their values.
    void load(const std::string& dir);
    void reload();
    // Deletes the key file, then the certificate file, then whatever else
    // load() would read as the identity; the fields stay.
    bool removeKeyCertFiles();
    // Every entry load() would read as the identity: cert.pem and key.pem,
    // and any other non-directory entry whose stem is "cert" or "key".
    std::vector<std::string> identityFiles() const;

private:
    static bool removeFile(const std::string& path);
    void loadKey(const std::string& path);

    std::string m_uuid;
    std::string m_owner;
    std::string m_key;
    std::string m_cert;
    std::shared_ptr<pki::ConsumerCert> m_certificate;
};
