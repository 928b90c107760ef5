#pragma once

#include "morvek-subscription/records.h"
#include "morvek-subscription/repository.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class MorvekClient;

namespace MorvekSubscription {

// The apt repositories of the consumer's organization: the server's list
// with each entry's state in the library's sources file, enabling and
// disabling one entry there with the apt drop-in kept in step, adding the
// server's repositories for this release, and the client certificate and
// key with which apt reaches them (kept in Config::repoCertDir()).
//
// Built per call with the shared client; every operation that returns a
// record starts it with code 1 and sets 0 only on success.
class RepoService {
public:
    using Status = InterfaceCandidates::Repos::Status;
    using ListTypes = InterfaceCandidates::Repos::RepoListTypes;

    explicit RepoService(std::shared_ptr<MorvekClient> client);

    // The server's repositories, each with enable 1/0 from the library's
    // sources file or -1 when the file has no entry of that name. types is
    // a bit set: 0 everything, bit 1 enabled (and unknown), bit 2 disabled.
    Status reposListAvailable(ListTypes types);
    // The entries of the library's sources file, filtered as above.
    Status reposList(ListTypes types);

    Status enableRepo(const std::string& name);
    Status disableRepo(const std::string& name);

    // The registration's last step: the server's repositories whose suite
    // is this host's release code name replace the library's sources file,
    // the client certificate is downloaded and, with configureApt, the
    // repositories' hosts are entered into the apt drop-in.
    Status addRepos(bool configureApt);

    // The server's valid repositories in reply order, or nothing with the
    // reason in error.
    std::optional<std::vector<Repository>> getAvailableRepos(const std::string& owner,
                                                             std::string& error);
    bool isRegistred(std::string& error) const;

    static std::pair<std::string, Status::Info> convertRepo2Info(const Repository& repository);

    // VERSION_CODENAME of an os-release file; "" when the key or the file
    // is missing.
    static std::string releaseCodeName(const std::string& osReleasePath = "/etc/os-release");

    // Fetches the organization's certificate archive and installs its
    // certificate and key files; false with the reason in error.
    bool downloadingCertificates(std::string& error);
    // Writes the archive the server hands out into path.
    bool repositoriesCertificate(const std::string& owner, const std::string& path, std::string& error);
    // Installs the top-level certificate and key files of the archive.
    bool unpackArchive(const std::string& archive, std::string& error);

    // A certificate (".crt", ".pem") or key (".key") file of the repository
    // certificate directory, or "".
    std::string getCertPath() const;
    std::string getKeyPath() const;

private:
    std::shared_ptr<MorvekClient> m_client;
};

} // namespace MorvekSubscription
