#pragma once

// The apt acceptance check moved to tests/support, where every test folder
// finds it.
#include "support/apt_check.h"
