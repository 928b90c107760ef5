#pragma once

// Only what carries MS_EXPORT leaves the shared library; everything else is
// built with hidden visibility.
#if defined(__GNUC__)
#define MS_EXPORT __attribute__((visibility("default")))
#else
#define MS_EXPORT
#endif
