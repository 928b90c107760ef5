/*
 * Fills a Product from a product certificate file and gives the four fields the server sees as
 * JSON.
 */
#include "stores/product.h"

#include "pki/product_cert.h"
#include "pki/product_extensions.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

bool Product::loadCertificate(const std::string& path)
{
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    // When status fails the type is none, so an unreadable path counts as missing; other types,
    // such as a directory, go on to ProductCert and are judged by isLoaded.
    if (type == fs::file_type::not_found || type == fs::file_type::none)
        return false;

    const pki::ProductCert cert(path);
    if (!cert.isLoaded())
        return false;

    pki::ProductExtensions fields = pki::ProductExtensions::read(cert.getX509().get());
    // Members are set only after the certificate loaded, so a failed call leaves an earlier
    // product intact.
    m_path = path;
    m_id = std::move(fields.id);
    m_name = std::move(fields.name);
    m_version = std::move(fields.version);
    m_arch = std::move(fields.arch);
    m_edition = std::move(fields.edition);
    m_execution = std::move(fields.execution);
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
