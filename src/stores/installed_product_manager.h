#pragma once

#include "stores/product.h"

#include <cpprest/json.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The products installed on the host: every product certificate of the
// product and system-product directories, read once per process through
// Singleton<InstalledProductManager> and never refreshed.
class InstalledProductManager {
public:
    InstalledProductManager();

    // Appends the products of one directory, in listing order.
    void load(const std::string& dir);

    std::size_t getCount() const { return m_products.size(); }
    std::shared_ptr<Product> getProduct(std::size_t i) const;
    std::shared_ptr<Product> getById(const std::string& id) const;

    web::json::value toJson() const;
    web::json::value toJson(const std::set<std::string>& ids) const;

private:
    std::vector<std::shared_ptr<Product>> m_products;
};
