/*
 * Collects product certificates from two configured directories into one list of shared Product
 * objects: the product directory first, then the system-product directory. Lookups by index or id
 * and both JSON forms walk that list in load order, so when both directories hold the same id,
 * getById returns the product directory's one.
 */
#include "stores/installed_product_manager.h"

#include "foundation/config.h"
#include "foundation/dir_entries.h"
#include "foundation/logger.h"
#include "foundation/singleton.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

InstalledProductManager::InstalledProductManager()
{
    const Config* config = Singleton<Config>::instance();
    load(config->productCertDir());
    load(config->systemProductCertDir());
}

void InstalledProductManager::load(const std::string& dir)
{
    std::error_code ec;
    // A directory that is not found is skipped without a warning.
    if (!utils::entryExists(dir, ec))
        return;

    // A directory we may not read contributes nothing; the products of the
    // other directory must still be usable.
    for (const auto& entry : utils::listDirectory(dir, ec)) {
        std::error_code entryError;
        // If the entry's type cannot be read, is_directory gives false and the entry is still
        // judged by its extension.
        if (entry.is_directory(entryError))
            continue;
        if (entry.path().extension() != ".pem")
            continue;
        auto product = std::make_shared<Product>();
        // Files that load no certificate are dropped silently.
        if (product->loadCertificate(entry.path().string()))
            m_products.push_back(std::move(product));
    }
    if (ec)
        Logger::print(Logger::Warning, I18n("Could not read product certificates directory"),
                      dir, ec.message());
}

std::shared_ptr<Product> InstalledProductManager::getProduct(std::size_t i) const
{
    if (i >= m_products.size())
        return nullptr;
    return m_products[i];
}

std::shared_ptr<Product> InstalledProductManager::getById(const std::string& id) const
{
    for (const auto& product : m_products) {
        if (product->getId() == id)
            return product;
    }
    return nullptr;
}

web::json::value InstalledProductManager::toJson() const
{
    web::json::value array = web::json::value::array(m_products.size());
    for (std::size_t i = 0; i < m_products.size(); ++i)
        array[i] = m_products[i]->toJson();
    return array;
}

web::json::value InstalledProductManager::toJson(const std::set<std::string>& ids) const
{
    web::json::value array = web::json::value::array();
    std::size_t next = 0;
    for (const auto& product : m_products) {
        // Output order follows the loaded list, not the set; ids with no product add nothing, and
        // an empty set gives an empty array.
        if (ids.count(product->getId()))
            array[next++] = product->toJson();
    }
    return array;
}
