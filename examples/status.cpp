// Prints whether this host is registered with the subscription server and
// the status of every product installed on it. Exit status: 0 registered,
// 1 not registered, 2 the status could not be read.
//
// Everything it reports comes from the certificate files on the host; no
// request goes to the server, and it needs no root privileges.
#include <morvek-subscription/morvek_subscription.h>

#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>

namespace {

// A lifetime bound (seconds since 1970 UTC) as a calendar date.
std::string utcDate(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[16] = "?";
    if (gmtime_r(&time, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

int printClientStatus()
{
    const MorvekSubscription::ClientStatus client = MorvekSubscription::clientStatus();
    switch (client.code) {
    case MorvekSubscription::ClientStatus::Registered:
    {
        const auto uuid = client.details.find("uuid");
        std::cout << "Host: registered as consumer "
                  << (uuid == client.details.end() ? "(no uuid)" : uuid->second) << '\n';
        break;
    }
    case MorvekSubscription::ClientStatus::NotRegistered:
        std::cout << "Host: not registered (" << client.message << ")\n";
        break;
    default:
        std::cout << "Host: status unknown (" << client.message << ")\n";
        break;
    }
    return client.code;
}

void printProduct(const MorvekSubscription::ProductStatus& product)
{
    std::cout << "  " << product.id << ' ' << product.name << ": " << product.message << '\n';
    if (product.code == MorvekSubscription::ProductStatus::Installed)
        std::cout << "    entitlement " << product.serial << ", valid "
                  << utcDate(product.lifetime.start) << " to " << utcDate(product.lifetime.end)
                  << '\n';
}

void printInstalledProducts()
{
    // pools(false) lists the installed products under the key "0", each
    // record being what productStatus() gives for that product's id.
    const auto pools = MorvekSubscription::pools(false);
    const auto installed = pools.find("0");
    if (installed == pools.end()) {
        const auto failure = pools.find("");
        std::cout << "Installed products: unknown ("
                  << (failure == pools.end() || failure->second.empty()
                          ? std::string("no answer")
                          : failure->second.front().message)
                  << ")\n";
        return;
    }
    std::cout << "Installed products: " << installed->second.size() << '\n';
    for (const MorvekSubscription::ProductStatus& product : installed->second)
        printProduct(product);
}

} // namespace

int main()
{
    const int code = printClientStatus();
    printInstalledProducts();
    return code;
}
