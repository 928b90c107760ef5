#pragma once

#include <memory>
#include <optional>
#include <string>

namespace utils {
class StagedFileSet;
}

namespace MorvekSubscription {

class AptConfigPrivate;

// The apt drop-in that hands apt the client certificate and key of each
// repository host. Used process-wide through Singleton<AptConfig>; every
// operation reads the drop-in anew and replaces it whole.
class AptConfig {
public:
    AptConfig();
    ~AptConfig();

    AptConfig(const AptConfig&) = delete;
    AptConfig& operator=(const AptConfig&) = delete;

    void setConfigPath(const std::string& path);

    bool addRepo(const std::string& uri, const std::string& certPath, const std::string& keyPath);
    bool removeRepo(const std::string& uri);
    bool removeAllRepos();
    // addRepo and removeRepo for a caller whose other files must change
    // with the drop-in: the new drop-in is only staged into files, for the
    // caller to commit with the rest.
    bool addRepo(const std::string& uri, const std::string& certPath, const std::string& keyPath,
                 utils::StagedFileSet& files);
    bool removeRepo(const std::string& uri, utils::StagedFileSet& files);

    // Whether apt would present the drop-in's client certificate for the
    // URI at all: only where it fetches the files over https from the
    // URI's own host (not through apt's mirror method). Any other
    // repository needs no entry here.
    bool takesClientCertificate(const std::string& uri) const;

    // The host under which apt looks up the URI's client certificate, or
    // nothing for a URI the drop-in cannot hold.
    std::optional<std::string> hostOf(const std::string& uri) const;
    // Whether the drop-in already names a client certificate or key for the
    // URI's host (several repositories may share one host).
    bool hasHost(const std::string& uri) const;
    // Whether apt's whole configuration (the drop-in or any other of its
    // files) names a client certificate or key for the URI's host: apt
    // then reaches the host with those, and addRepo refuses it.
    bool aptHasHost(const std::string& uri) const;

private:
    // With files the new drop-in is staged there instead of written.
    bool doAddRepo(const std::string& uri, const std::string& certPath, const std::string& keyPath,
                   utils::StagedFileSet* files);
    bool doRemoveRepo(const std::string& uri, utils::StagedFileSet* files);

    std::unique_ptr<AptConfigPrivate> d;
};

} // namespace MorvekSubscription
