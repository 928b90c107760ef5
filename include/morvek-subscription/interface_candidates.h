#pragma once

// The InterfaceCandidates family of exported functions.

#include "morvek-subscription/export.h"
#include "morvek-subscription/records.h"

namespace InterfaceCandidates {

// Sends every later log line of the process to standard error as well
// (true), or stops doing so (false).
MS_EXPORT void logVerbose(bool verbose);

} // namespace InterfaceCandidates
