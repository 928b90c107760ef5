#pragma once

#include "foundation/i18n.h"

#include <functional>

namespace utils {

// The replaceable test of whether the caller may change the host.
void setIsRoot(const std::function<bool()>& handler);
bool isRoot();
// On refusal, message becomes "Insufficient user privileges (use sudo)".
bool isRoot(I18n& message);

} // namespace utils
