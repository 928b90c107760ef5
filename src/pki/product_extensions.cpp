/*
 * Reads every product extension of one certificate in a single pass. Each extension's object is
 * compared with the identifiers, which are converted to ASN1_OBJECTs once per process. The first
 * non-empty match for each field is stored through a pointer-to-member table. A field whose
 * identifier OpenSSL could not convert is never filled.
 */
#include "pki/product_extensions.h"

#include "pki/certificate.h"
#include "pki/keys.h"
#include "pki/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <string>

namespace pki {
namespace {

using Field = std::string ProductExtensions::*;

// Pairs an identifier with the ProductExtensions member that receives its value.
struct Wanted {
    std::string_view oid;
    Field field;
};

// wantedObjects() is built from this table index by index, so entry k in both arrays names the
// same identifier.
constexpr std::array<Wanted, 7> WANTED{{
    {keys::product::id, &ProductExtensions::id},
    {keys::product::name, &ProductExtensions::name},
    {keys::product::version, &ProductExtensions::version},
    {keys::product::arch, &ProductExtensions::arch},
    {keys::product::grade, &ProductExtensions::grade},
    {keys::product::execution, &ProductExtensions::execution},
    {keys::product::edition, &ProductExtensions::edition},
}};

// The identifiers as objects, made once for the life of the process.
const std::array<Asn1ObjectPtr, WANTED.size()>& wantedObjects()
{
    // The function-local static is initialised once, even with concurrent first callers, and lives
    // until exit. The argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
    static const std::array<Asn1ObjectPtr, WANTED.size()> objects = [] {
        std::array<Asn1ObjectPtr, WANTED.size()> made;
        for (std::size_t i = 0; i < WANTED.size(); ++i)
            made[i].reset(OBJ_txt2obj(std::string(WANTED[i].oid).c_str(), 1));
        // An identifier that OpenSSL rejects leaves a null entry, and its queued error is dropped
        // here.
        ERR_clear_error();
        return made;
    }();
    return objects;
}

} // namespace

ProductExtensions ProductExtensions::read(const X509* x509)
{
    ProductExtensions fields;
    if (!x509)
        return fields;
    const auto& objects = wantedObjects();
    const int count = X509_get_ext_count(x509);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(x509, i);
        const ASN1_OBJECT* object = extension ? X509_EXTENSION_get_object(extension) : nullptr;
        if (!object)
            continue;
        for (std::size_t k = 0; k < WANTED.size(); ++k) {
            std::string& field = fields.*(WANTED[k].field);
            // A field that is already filled is skipped, so a later extension with the same
            // identifier cannot overwrite it. A match that decodes to empty leaves the field open
            // for a later extension.
            if (!objects[k] || !field.empty() || OBJ_cmp(object, objects[k].get()) != 0)
                continue;
            field = Certificate::parseExtensionValue(X509_EXTENSION_get_data(extension));
            // Once an object has matched one identifier, the other identifiers are not tried for
            // this extension.
            break;
        }
    }
    ERR_clear_error();
    return fields;
}

} // namespace pki
