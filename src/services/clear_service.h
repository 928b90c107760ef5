#pragma once

#include "morvek-subscription/records.h"

// Removes what a registration left on the host without asking the server.
// Every step runs whatever the earlier ones gave, so one stubborn file
// does not keep the others in place.
class ClearService {
public:
    ClearService() = default;

    InterfaceCandidates::ServiceStatus clear();

    // Deletes the ".crt", ".key" and ".pem" files of the repository
    // certificate directory; false when one of them (or the directory
    // listing) failed. Failures are logged.
    static bool clearRepositoryCertificates();

    // Empties the apt drop-in and deletes the repository certificates;
    // false when either failed.
    static bool clearAptAccess();
};
