#pragma once

// The MorvekSubscription family of exported functions. Every function
// returns its outcome as a record; none throws.
//
// Threads: the library keeps process-wide state (its configuration, the
// logger and the certificate stores on disk), so a host program makes one
// call into it at a time. A host that calls from several threads serialises
// the calls itself, for example with one mutex held around every call into
// either family (the virtualisation detector and Repository included). The
// records returned belong to the caller and may be used on any thread.

#include "morvek-subscription/export.h"
#include "morvek-subscription/records.h"

#include <list>
#include <map>
#include <set>
#include <string>

namespace MorvekSubscription {

// Whether the host is registered, from the consumer certificate on disk.
MS_EXPORT ClientStatus clientStatus();

// Whether the product is installed and which entitlement certificate covers
// it, from the product and entitlement certificates on disk.
MS_EXPORT ProductStatus productStatus(const std::string& productId);

// Registers the host as a consumer of `organization` (empty: the user's only
// organization, or a prompt on standard input when there are several).
// A non-empty `serverUrl` replaces the configured server for this process
// only. With `force` an existing registration is dropped first.
MS_EXPORT ClientStatus registerClient(const std::string& user, const std::string& password,
                                      const std::string& serverUrl,
                                      const std::string& organization, bool force);

// Unregisters the host and removes its certificates and repository files.
MS_EXPORT ClientStatus unregisterClient(const std::string& serverUrl);

// Removes the entitlement with the given serial, on the server and on disk.
MS_EXPORT ProductStatus remove(const std::string& serial);

// The installed products under the key "0" and, with `available`, every
// pool the server offers the consumer; a failure is one record under "".
MS_EXPORT std::map<std::string, std::list<ProductStatus>> pools(bool available);

// Attaches one pool by id and downloads its entitlement certificates.
MS_EXPORT AttachStatus attach(const std::string& poolId);

// Attaches a matching pool for every installed product.
MS_EXPORT AutoAttachStatus autoAttach();

// Installs the certificates of an import archive; one record per product.
MS_EXPORT std::list<ProductStatus> import(const std::string& archivePath);

// Writes the product certificates and the host's data to an archive.
MS_EXPORT bool exportData(const std::string& path, const std::set<std::string>& productIds);

} // namespace MorvekSubscription
