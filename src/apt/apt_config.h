#pragma once

#include <memory>
#include <string>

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

private:
    bool doAddRepo(const std::string& uri, const std::string& certPath, const std::string& keyPath);
    bool doRemoveRepo(const std::string& uri);

    std::unique_ptr<AptConfigPrivate> d;
};

} // namespace MorvekSubscription
