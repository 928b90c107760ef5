/*
 * Reports ru_maxrss from getrusage, which Linux gives in kilobytes.
 */
#include "support/peak_memory.h"

#include <sys/resource.h>

namespace ms::test {

long peakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace ms::test
