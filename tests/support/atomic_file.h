#pragma once

#include <sys/types.h>

#include <string>

namespace ms::test {

// Writes text to path through a hidden temporary file in the same directory
// that is renamed over it, so a process reading path (another test making or
// using the same PKI) sees the old file or the whole new one, never a part.
// The mode is exactly mode, whatever the umask; missing parent directories
// are made. False with the reason in error on failure, leaving no temporary
// file behind.
bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode, std::string& error);

} // namespace ms::test
