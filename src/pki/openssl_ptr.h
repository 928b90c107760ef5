#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

// Owning pointers for the OpenSSL objects the library creates, so that every
// early return frees what it made.
namespace pki {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const
    {
        if (object)
            Free(object);
    }
};

// OpenSSL spells these as macros, which have no address.
inline void freeOpenSslText(char* text)
{
    OPENSSL_free(text);
}
inline void freeOpenSslBytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}
// The certificates on the stack belong to their owners; only the stack goes.
inline void freeX509Stack(STACK_OF(X509) * stack)
{
    sk_X509_free(stack);
}

using BioPtr = std::unique_ptr<BIO, OpenSslFree<&BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<&X509_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<&BN_free>>;
using Asn1TypePtr = std::unique_ptr<ASN1_TYPE, OpenSslFree<&ASN1_TYPE_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslFree<&ASN1_OBJECT_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<&X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<&X509_STORE_CTX_free>>;
using X509VerifyParamPtr = std::unique_ptr<X509_VERIFY_PARAM, OpenSslFree<&X509_VERIFY_PARAM_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree<&freeX509Stack>>;
using OpenSslTextPtr = std::unique_ptr<char, OpenSslFree<&freeOpenSslText>>;
// What an i2d_ function allocated for its encoding.
using OpenSslBytesPtr = std::unique_ptr<unsigned char, OpenSslFree<&freeOpenSslBytes>>;

} // namespace pki
