#pragma once

// VerifyManager lives beside the facade it calls; include
// "api/verify_manager.h".
#include "api/verify_manager.h"
