// A host program that knows the library only as installed: its exported
// headers, its pkg-config file or its CMake package, and the shared library.
#include <morvek-subscription/interface_candidates.h>
#include <morvek-subscription/morvek_subscription.h>
#include <morvek-subscription/repository.h>

#include <iostream>

int main()
{
    const MorvekSubscription::Repository entry("deb https://repo.example.com/debian stable main");
    std::cout << "entry " << (entry.valid() ? "valid" : "refused") << std::endl;
    return entry.valid() ? 0 : 1;
}
