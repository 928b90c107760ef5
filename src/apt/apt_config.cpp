/*
 * Manages the apt drop-in that sets, for each repository host, the client certificate, the key and
 * peer verification. Each public operation catches exceptions, logs them and answers false. The
 * real work goes to doAddRepo or doRemoveRepo, which read the drop-in anew, change the parsed tree
 * and render it whole through AptConfigPrivate. The result is either written under the change lock
 * or staged into a caller's StagedFileSet. Adding checks apt's whole configuration, loaded into a
 * private Configuration, as well as the drop-in. Every read runs inside AptErrorScope, so apt's
 * process-wide error list is left as it was found.
 */
#include "apt/apt_config.h"

#include "apt/apt_config_private.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/standard_stream.h"

#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>

#include <libintl.h>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace MorvekSubscription {
namespace {

// libapt-pkg keeps one error list for the whole process. Our messages must
// not be mixed with what the host program has pending, nor be left behind
// for it to find later.
class AptErrorScope {
public:
    // Pushes the pending errors aside on entry; the destructor drops whatever was added since and
    // brings the earlier errors back.
    AptErrorScope() { _error->PushToStack(); }
    ~AptErrorScope() { _error->RevertToStack(); }
    AptErrorScope(const AptErrorScope&) = delete;
    AptErrorScope& operator=(const AptErrorScope&) = delete;
};

// pkgInitConfig rebinds the calling program's current text domain to
// apt's "Dir::Locale" whenever an apt configuration file sets it, which
// would leave the host program reading its messages from apt's folder.
class TextDomainBindingScope {
public:
    TextDomainBindingScope()
    {
        // textdomain(nullptr) and bindtextdomain(domain, nullptr) only query the current state;
        // nothing is recorded if either returns null.
        if (const char* domain = textdomain(nullptr)) {
            m_domain = domain;
            if (const char* dir = bindtextdomain(domain, nullptr))
                m_dir = dir;
        }
    }
    ~TextDomainBindingScope()
    {
        // With no domain or no directory recorded there is nothing to restore.
        if (m_domain.empty() || m_dir.empty())
            return;
        const char* now = bindtextdomain(m_domain.c_str(), nullptr);
        // Rebinds only when the binding changed, e.g. it was recorded as /usr/share/locale but now
        // points at apt's Dir::Locale.
        if (now == nullptr || m_dir != now)
            bindtextdomain(m_domain.c_str(), m_dir.c_str());
    }
    TextDomainBindingScope(const TextDomainBindingScope&) = delete;
    TextDomainBindingScope& operator=(const TextDomainBindingScope&) = delete;

private:
    std::string m_domain;
    std::string m_dir;
};

// Key suffixes appended to getBaseAttribute's prefix, giving e.g.
// Acquire::https::repo.example.com::SslCert.
const char* const KEY_CERT = "SslCert";
const char* const KEY_KEY = "SslKey";
const char* const KEY_VERIFY = "Verify-Peer";

// A drop-in that cannot be read is never rewritten from a partial reading.
bool readDropInOrLog(const AptConfigPrivate& d, Configuration& dropIn)
{
    std::string reason;
    if (d.readDropIn(dropIn, &reason))
        return true;
    // The reason readDropIn collected, from the file system or from apt's parser, is logged with
    // the message.
    Logger::print(Logger::Error, I18n("Cannot read apt config file {}", d.path), reason);
    return false;
}

// Loads apt's whole configuration, the drop-in and every other file, into
// a configuration of our own: apt's process-wide one belongs to the host
// program, and loading into it again would only ever add to it, so a host
// removed from the drop-in would still look present.
bool loadAptConfiguration(Configuration& apt)
{
    const TextDomainBindingScope binding;
    // The binding scope is destroyed when pkgInitConfig returns, so the text domain is restored
    // before the caller logs anything.
    return pkgInitConfig(apt);
}

// apt's https method takes an empty value for one that is not set, so only
// a value counts, not a key that merely exists.
bool namesClientCertificate(const Configuration& conf, const std::string& base)
{
    // Either key alone counts: an entry with only SslKey set still marks the host as present.
    return !conf.Find(base + KEY_CERT).empty() || !conf.Find(base + KEY_KEY).empty();
}

} // namespace

AptConfig::AptConfig()
    : d(std::make_unique<AptConfigPrivate>())
{
}

AptConfig::~AptConfig() = default;

void AptConfig::setConfigPath(const std::string& path)
{
    d->path = path;
}

bool AptConfig::addRepo(const std::string& uri, const std::string& certPath,
                        const std::string& keyPath)
{
    try {
        // nullptr means the drop-in is written directly rather than staged.
        return doAddRepo(uri, certPath, keyPath, nullptr);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot change apt config file {}", d->path), e.what());
        return false;
    }
}

bool AptConfig::addRepo(const std::string& uri, const std::string& certPath, const std::string& keyPath,
                        utils::StagedFileSet& files)
{
    try {
        return doAddRepo(uri, certPath, keyPath, &files);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot change apt config file {}", d->path), e.what());
        return false;
    }
}

bool AptConfig::removeRepo(const std::string& uri)
{
    try {
        return doRemoveRepo(uri, nullptr);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot change apt config file {}", d->path), e.what());
        return false;
    }
}

bool AptConfig::removeRepo(const std::string& uri, utils::StagedFileSet& files)
{
    try {
        return doRemoveRepo(uri, &files);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot change apt config file {}", d->path), e.what());
        return false;
    }
}

bool AptConfig::removeAllRepos()
{
    try {
        // Saving an empty tree leaves a drop-in that holds only the header; the file is not
        // deleted.
        const Configuration empty;
        return d->saveToFile(empty.Tree(nullptr), d->path);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot change apt config file {}", d->path), e.what());
        return false;
    }
}

std::optional<std::string> AptConfig::hostOf(const std::string& uri) const
{
    return d->getAddressFromUri(uri);
}

bool AptConfig::takesClientCertificate(const std::string& uri) const
{
    return d->usesHttps(uri);
}

bool AptConfig::hasHost(const std::string& uri) const
{
    try {
        const auto host = d->getAddressFromUri(uri);
        if (!host)
            return false;
        const AptErrorScope errorScope;
        Configuration dropIn;
        // A drop-in that cannot be read reports no host, and no log line is written.
        if (!d->readDropIn(dropIn))
            return false;
        return namesClientCertificate(dropIn, d->getBaseAttribute(*host));
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot read apt config file {}", d->path), e.what());
        return false;
    }
}

bool AptConfig::aptHasHost(const std::string& uri) const
{
    try {
        const auto host = d->getAddressFromUri(uri);
        if (!host)
            return false;
        const AptErrorScope errorScope;
        Configuration apt;
        // A failed load answers false, the same answer as a host that is not found.
        return loadAptConfiguration(apt) && namesClientCertificate(apt, d->getBaseAttribute(*host));
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot read the apt configuration"), e.what());
        return false;
    }
}

bool AptConfig::doAddRepo(const std::string& uri, const std::string& certPath,
                          const std::string& keyPath, utils::StagedFileSet* files)
{
    const auto host = d->getAddressFromUri(uri);
    if (!host) {
        Logger::print(Logger::Error, I18n("Bad repository URI {}", uri));
        return false;
    }
    // Both paths are checked before anything is read, since they end up inside quoted values that
    // apt parses.
    if (!d->isSafePath(certPath)) {
        Logger::print(Logger::Error, I18n("Bad client certificate path {}", certPath));
        return false;
    }
    if (!d->isSafePath(keyPath)) {
        Logger::print(Logger::Error, I18n("Bad client key path {}", keyPath));
        return false;
    }

    const AptErrorScope errorScope;
    Configuration apt;
    if (!loadAptConfiguration(apt)) {
        std::ostringstream errors;
        // Apt's messages from the failed load are printed to standard error before AptErrorScope
        // reverts the error list and discards them.
        _error->DumpErrors(errors, GlobalError::WARNING, false);
        utils::writeStandard(std::cerr, errors.str());
        return false;
    }
    Configuration dropIn;
    if (!readDropInOrLog(*d, dropIn))
        return false;

    const std::string base = d->getBaseAttribute(*host);
    // Both are checked, so a host set anywhere in apt's configuration or in the drop-in at its
    // configured path is refused.
    for (const Configuration* conf : {&apt, &dropIn}) {
        if (namesClientCertificate(*conf, base)) {
            Logger::print(Logger::Error, I18n("Repository already exists"));
            return false;
        }
    }

    dropIn.Set(base + KEY_CERT, certPath);
    dropIn.Set(base + KEY_KEY, keyPath);
    // Peer verification is turned on for the host along with the certificate and key.
    dropIn.Set(base + KEY_VERIFY, "true");
    return d->saveToFile(dropIn.Tree(nullptr), d->path, files);
}

bool AptConfig::doRemoveRepo(const std::string& uri, utils::StagedFileSet* files)
{
    const auto host = d->getAddressFromUri(uri);
    if (!host) {
        Logger::print(Logger::Error, I18n("Bad repository URI {}", uri));
        return false;
    }

    const AptErrorScope errorScope;
    Configuration dropIn;
    if (!readDropInOrLog(*d, dropIn))
        return false;

    const std::string base = d->getBaseAttribute(*host);
    // Verify-Peer counts as well, so an entry left with only that key can still be removed.
    const std::string keys[] = {base + KEY_CERT, base + KEY_KEY, base + KEY_VERIFY};
    bool present = false;
    for (const auto& key : keys)
        present = present || dropIn.Exists(key);
    if (!present) {
        Logger::print(Logger::Error, I18n("Repository does not exists"));
        return false;
    }
    for (const auto& key : keys)
        dropIn.Clear(key);
    return d->saveToFile(dropIn.Tree(nullptr), d->path, files);
}

} // namespace MorvekSubscription
