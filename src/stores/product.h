#pragma once

#include <cpprest/json.h>

#include <string>

// One installed product, read from the product extensions of a product
// certificate shipped on the host.
class Product {
public:
    Product() = default;
    virtual ~Product() = default;

    const std::string& getId() const { return m_id; }
    const std::string& getName() const { return m_name; }
    const std::string& getVersion() const { return m_version; }
    const std::string& getArch() const { return m_arch; }
    const std::string& getEdition() const { return m_edition; }
    const std::string& getExecution() const { return m_execution; }
    std::string getPath() const { return m_path; }

    // A product without an id cannot be matched with any subscription.
    bool isValid() const { return !m_id.empty(); }

    // Fills the product from a certificate file; false (and the product
    // unchanged) when the file is missing or holds no certificate.
    bool loadCertificate(const std::string& path);

    // The form the server and the export file expect; path, edition and
    // execution stay local.
    web::json::value toJson() const;

private:
    std::string m_id;
    std::string m_name;
    std::string m_version;
    std::string m_arch;
    std::string m_path;
    std::string m_edition;
    std::string m_execution;
};
