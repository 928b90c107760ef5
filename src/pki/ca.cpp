/*
 * Builds a fully parsed certificate from the configured CA path.
 */
#include "pki/ca.h"

#include "foundation/config.h"
#include "foundation/singleton.h"

namespace utils {

pki::Certificate getCA()
{
    return pki::Certificate(Singleton<Config>::instance()->getCaCert());
}

} // namespace utils
