#pragma once

// The InterfaceCandidates family of exported functions. Every function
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
#include "morvek-subscription/repository.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace InterfaceCandidates {

// Sends every later log line of the process to standard error as well
// (true), or stops doing so (false).
MS_EXPORT void logVerbose(bool verbose);

// Removes the host's consumer, entitlement and repository files without
// asking the server.
MS_EXPORT ServiceStatus clear();

// Asks the server for its status.
MS_EXPORT ServiceStatus healthCheck();

// Removes the entitlement that holds the given pool.
MS_EXPORT MorvekSubscription::ProductStatus removeByPool(const std::string& poolId);

// Gets, sets, lists, validates or saves configuration options.
MS_EXPORT ConfigStatus config(ConfigStatus::Command command,
                              const std::pair<std::string, std::string>& option,
                              const std::string& value);

// Downloads the repository client certificates.
MS_EXPORT Repos::Status reposGetCertificate();

// Enables or disables the repository with the given name.
MS_EXPORT Repos::Status reposCommand(const std::string& name, Repos::Command command);

// Lists the server's repositories, or the entries of the library's sources.
MS_EXPORT Repos::Status reposStatus(Repos::RepoListTypes type);

// The front end's view of a list of entries, keyed by name.
MS_EXPORT std::map<std::string, Repos::Status::Info>
toReposInfo(const std::vector<MorvekSubscription::Repository>& repositories);

} // namespace InterfaceCandidates
