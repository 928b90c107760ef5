// A minimal front end: prints the client status and the status of every
// product id given on the command line, one line each.
#include <morvek-subscription/interface_candidates.h>
#include <morvek-subscription/morvek_subscription.h>

#include <iostream>

int main(int argc, char** argv)
{
    InterfaceCandidates::logVerbose(false);

    const MorvekSubscription::ClientStatus client = MorvekSubscription::clientStatus();
    const auto uuid = client.details.find("uuid");
    std::cout << "client|" << client.code << '|'
              << (uuid == client.details.end() ? "-" : uuid->second) << '|' << client.message
              << '\n';

    for (int i = 1; i < argc; ++i) {
        const MorvekSubscription::ProductStatus product = MorvekSubscription::productStatus(argv[i]);
        std::cout << "product|" << product.id << '|' << product.code << '|' << product.name << '|'
                  << product.serial << '|' << product.lifetime.start << '|'
                  << product.lifetime.end << '|' << product.message << '\n';
    }
    return 0;
}
