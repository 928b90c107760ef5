#include "stores/product.h"

#include "pki/product_cert.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool Product::loadCertificate(const std::string& path)
{
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    if (type == fs::file_type::not_found || type == fs::file_type::none)
        return false;

    const pki::ProductCert cert(path);
    if (!cert.isLoaded())
        return false;

    m_path = path;
    m_id = cert.getId();
    m_name = cert.getName();
    m_version = cert.getVersion();
    m_arch = cert.getArch();
    m_edition = cert.getEdition();
    m_execution = cert.getExecution();
    return true;
}

web::json::value Product::toJson() const
{
    // Without kept insertion order the members serialise sorted by key,
    // which the server and earlier export files have always seen.
    web::json::value json = web::json::value::object(false);
    json["productId"] = web::json::value::string(m_id);
    json["productName"] = web::json::value::string(m_name);
    json["version"] = web::json::value::string(m_version);
    json["arch"] = web::json::value::string(m_arch);
    return json;
}
