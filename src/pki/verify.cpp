#include "pki/verify.h"

#include "foundation/logger.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>

namespace pki {
namespace {

struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct CtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct ParamFree {
    void operator()(X509_VERIFY_PARAM* p) const { X509_VERIFY_PARAM_free(p); }
};
struct StackFree {
    // The certificates belong to their Certificate objects; only the stack goes.
    void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
};

bool runVerification(const Certificate& root, const Certificate& cert,
                     const std::vector<std::reference_wrapper<const Certificate>>& intermediates)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_VERIFY_PARAM, ParamFree> param(X509_VERIFY_PARAM_new());
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !param || !ctx)
        return false;

    const auto rootX509 = root.getX509();
    const auto certX509 = cert.getX509();
    if (X509_STORE_add_cert(store.get(), rootX509.get()) != 1)
        return false;
    for (const Certificate& intermediate : intermediates)
        if (sk_X509_push(untrusted.get(), intermediate.getX509().get()) <= 0)
            return false;

    X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param.get(), time(nullptr));
    if (X509_STORE_set1_param(store.get(), param.get()) != 1)
        return false;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certX509.get(), untrusted.get()) != 1)
        return false;

    const int result = X509_verify_cert(ctx.get());
    if (result != 1) {
        const char* reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
        Logger::print(Logger::Warning,
                      fmt::format("Failed to verify certificate. Root certificate: {}. "
                                  "Verifying certificate: {}. Error: {}",
                                  root.path(), cert.path(), reason ? reason : ""));
    }
    return result == 1;
}

} // namespace

bool verifyCertificate(const Certificate& root, const Certificate& cert,
                       const std::vector<std::reference_wrapper<const Certificate>>& intermediates)
{
    for (const Certificate& intermediate : intermediates)
        if (!intermediate.isValid())
            return false;
    if (!root.isValid() || !cert.isValid())
        return false;
    bool ok = false;
    try {
        ok = runVerification(root, cert, intermediates);
    } catch (const std::exception&) {
        ok = false;
    }
    ERR_clear_error();
    return ok;
}

bool verifyChain(const Certificate& root, const std::vector<Certificate>& chain)
{
    if (chain.empty()) {
        Logger::print(Logger::Info, std::string("Try to verify empty chain"));
        return false;
    }
    try {
        std::vector<std::reference_wrapper<const Certificate>> intermediates(chain.begin() + 1,
                                                                             chain.end());
        return verifyCertificate(root, chain.front(), intermediates);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Certificate> verifyCertificates(const Certificate& root,
                                            const std::vector<Certificate>& certs)
{
    std::vector<Certificate> verified;
    if (!root.isValid())
        return verified;
    try {
        for (const Certificate& cert : certs)
            if (cert.isValid() && verifyCertificate(root, cert, {}))
                verified.push_back(cert);
    } catch (const std::exception&) {
    }
    return verified;
}

} // namespace pki
