/*
 * Verifies certificates against a single trust anchor using OpenSSL's store API. verifyCertificate
 * checks that every certificate involved is valid. runVerification then builds a store with the
 * root, an untrusted stack of intermediates and partial-chain parameters at the current time, runs
 * X509_verify_cert and logs the reason on failure. verifyChain splits a chain into a leaf and its
 * intermediates. verifyCertificates filters a list down to those that verify directly against the
 * root.
 */
#include "pki/verify.h"

#include "foundation/logger.h"
#include "pki/openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>

namespace pki {
namespace {

// A certificate parsed for its fields cannot take part in a signature
// check: its library context has no algorithms. It is checked as parsed in
// full; the copy lives as long as the holder.
std::shared_ptr<X509> fullyParsed(const Certificate& certificate)
{
    // A fully parsed certificate shares its own X509, so no copy is made.
    if (certificate.parsing() == Parsing::Full)
        return certificate.getX509();
    // The reparsed copy is freed through Certificate::deleter when the last holder goes. A failed
    // reparse gives a null pointer, which the callers check.
    return std::shared_ptr<X509>(CertificateFile::reparseFull(certificate.getX509().get()).release(),
                                 &Certificate::deleter);
}

bool runVerification(const Certificate& root, const Certificate& cert,
                     const std::vector<std::reference_wrapper<const Certificate>>& intermediates)
{
    // Each OpenSSL object is held by an owning pointer, so every early return frees the objects
    // already made.
    const X509StorePtr store(X509_STORE_new());
    const X509StackPtr untrusted(sk_X509_new_null());
    const X509VerifyParamPtr param(X509_VERIFY_PARAM_new());
    const X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !param || !ctx)
        return false;

    const auto rootX509 = fullyParsed(root);
    const auto certX509 = fullyParsed(cert);
    // A null reparse of the root or the certificate, or a failed insert of the root, fails the
    // verification.
    if (!rootX509 || !certX509 || X509_STORE_add_cert(store.get(), rootX509.get()) != 1)
        return false;
    // helpers keeps the reparsed intermediates alive while the stack points at them, because
    // freeing the stack does not free its certificates.
    std::vector<std::shared_ptr<X509>> helpers;
    for (const Certificate& intermediate : intermediates) {
        helpers.push_back(fullyParsed(intermediate));
        if (!helpers.back() || sk_X509_push(untrusted.get(), helpers.back().get()) <= 0)
            return false;
    }

    // PARTIAL_CHAIN lets verification end at the trusted root even when that root is not
    // self-signed.
    X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_time(param.get(), time(nullptr));
    // The parameters are applied to the store, which the context then uses when it is initialised.
    if (X509_STORE_set1_param(store.get(), param.get()) != 1)
        return false;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certX509.get(), untrusted.get()) != 1)
        return false;

    const int result = X509_verify_cert(ctx.get());
    if (result != 1) {
        // The store context's error code names the check that failed and is turned into readable
        // text for the log.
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
    // Every certificate is checked for validity first, so an invalid one fails before any OpenSSL
    // object is built.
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
    // This clears whatever a failed verification queued, so it cannot show up as the cause of a
    // later OpenSSL error.
    ERR_clear_error();
    return ok;
}

bool verifyChain(const Certificate& root, const std::vector<Certificate>& chain)
{
    // An empty chain has no leaf to verify, so it is logged and refused.
    if (chain.empty()) {
        Logger::print(Logger::Info, std::string("Try to verify empty chain"));
        return false;
    }
    try {
        // Skipping the first element leaves only the intermediates; a one-element chain verifies
        // its leaf with none.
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
    // An invalid root verifies nothing, so the result is empty without examining certs.
    if (!root.isValid())
        return verified;
    try {
        // Each certificate is checked with no intermediates, so only those signed directly by root
        // are kept. Certificates verified before an exception stay in the result.
        for (const Certificate& cert : certs)
            if (cert.isValid() && verifyCertificate(root, cert, {}))
                verified.push_back(cert);
    } catch (const std::exception&) {
    }
    return verified;
}

} // namespace pki
