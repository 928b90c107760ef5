// The repository client certificate: the organization's archive fetched
// from the server, unpacked in a private temporary directory, and its
// top-level certificate and key files installed for apt.
#include "services/repo_service.h"

#include "client/morvek_client.h"
#include "foundation/at_return.h"
#include "foundation/config.h"
#include "foundation/durable/change_lock.h"
#include "foundation/durable/file_writer.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"
#include "foundation/scoped_temp_dir.h"
#include "foundation/durable/staged_file_set.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "stores/consumer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace MorvekSubscription {

namespace {

// apt's https method runs as this user and must be able to read the key.
const char* const REPO_USER = "_apt";
const char* const REPO_GROUP = "nogroup";

constexpr mode_t CERT_MODE = 0644;
constexpr mode_t KEY_MODE = 0600;

bool isCertExtension(const std::string& extension)
{
    static const std::set<std::string> extensions{".crt", ".pem"};
    return extensions.count(extension) != 0;
}

bool isKeyExtension(const std::string& extension)
{
    static const std::set<std::string> extensions{".key"};
    return extensions.count(extension) != 0;
}

// The first regular file (links followed) directly in dir whose extension
// passes the test, or "".
std::string firstFileOf(const std::string& dir, bool (*accepts)(const std::string&))
{
    std::error_code error;
    if (!fs::exists(dir, error))
        return {};
    fs::directory_iterator it(dir, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && accepts(it->path().extension().string()))
            return (fs::path(dir) / it->path().filename()).string();
    }
    return {};
}

// The certificate and key files directly in the unpacked archive. Only what
// the archive itself holds as a regular file counts: a link is never taken,
// wherever it points.
std::vector<fs::path> installableFiles(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        if (!it->is_symlink(typeError) && it->symlink_status(typeError).type() == fs::file_type::regular) {
            const std::string extension = it->path().extension().string();
            if (isCertExtension(extension) || isKeyExtension(extension))
                files.push_back(it->path());
        }
    }
    if (error)
        Logger::print(Logger::Error, I18n("Cannot list {}: {}", dir.string(), error.message()));
    return files;
}

// Whether the file open at fd holds a private key, whatever its name says;
// read in pieces, never whole. Nothing when it cannot be read.
std::optional<bool> holdsPrivateKey(int fd)
{
    static const std::string marker = "PRIVATE KEY-----";
    std::string window;
    bool found = false;
    const bool complete = utils::readPieces(fd, [&](const char* data, std::size_t size) {
        window.append(data, size);
        found = window.find(marker) != std::string::npos;
        // Keep just enough to find a marker split between two pieces.
        window.erase(0, window.size() - std::min(window.size(), marker.size() - 1));
        return !found;
    });
    if (!complete)
        return std::nullopt;
    return found;
}

// Stages one archive file for destination. The file is opened once, and
// what is copied is the file that was judged, through the same
// descriptor: whatever takes its path in between is never installed, nor
// given the mode chosen for the other.
bool stageJudged(const fs::path& source, const fs::path& destination, utils::StagedFileSet& files,
                 std::string& error)
{
    const int fd = utils::openRegularFile(source);
    const utils::AtReturn closer([fd] {
        if (fd >= 0)
            ::close(fd);
    });
    const auto secret = fd >= 0 ? holdsPrivateKey(fd) : std::nullopt;
    if (!secret) {
        const I18n message("Cannot read {}: {}", source.string(), std::strerror(errno));
        error = message.str();
        Logger::print(Logger::Error, message);
        return false;
    }
    const mode_t mode = (*secret || isKeyExtension(destination.extension().string())) ? KEY_MODE : CERT_MODE;
    if (!files.addCopy(destination, fd, mode)) {
        const I18n message("Cannot write {}: {}", destination.string(), std::strerror(errno));
        error = message.str();
        Logger::print(Logger::Error, message);
        return false;
    }
    return true;
}

// Installs the files as one set: each is staged beside its destination
// with its final mode and owner, so that apt never meets a key it cannot
// read nor a certificate without its key; then all are renamed into place,
// or, when one rename fails, every file already replaced gets its old
// content back.
bool installAll(const std::vector<fs::path>& sources, const fs::path& certDir, std::string& error)
{
    const utils::ChangeLock lock;
    if (!lock) {
        error = I18n("Cannot install the repository certificates: {}", lock.failure()).str();
        Logger::print(Logger::Error, I18n("Cannot install the repository certificates: {}", lock.failure()));
        return false;
    }
    utils::StagedFileSet files;
    std::vector<fs::path> destinations;
    for (const auto& source : sources) {
        const fs::path destination = certDir / source.filename();
        if (!stageJudged(source, destination, files, error))
            return false;
        destinations.push_back(destination);
    }
    if (destinations.empty())
        return true;
    // Its own failure is logged; the files are still the right ones.
    utils::changeOwner(files.stagedPaths(), REPO_USER, REPO_GROUP);
    std::string reason;
    if (!files.commit(&reason)) {
        const I18n message("Cannot install the repository certificates: {}", reason);
        error = message.str();
        Logger::print(Logger::Error, message);
        return false;
    }
    for (const auto& destination : destinations)
        Logger::print(Logger::Info, I18n("Certificate successfully written to"), destination);
    return true;
}

} // namespace

bool RepoService::downloadingCertificates(std::string& error)
{
    // Private (0700): the archive holds a key.
    I18n failure;
    const utils::ScopedTempDir dir(&failure);
    if (!dir) {
        error = failure.str();
        return false;
    }

    const std::string archive = dir.path().string() + "/certificate.zip";
    // The archive is handed out to registered consumers only.
    m_client->setAutorizeInfo({AuthInfo::Type::ConsumerCertificate, {}, {}});
    const std::string owner = Singleton<Consumer>::instance()->getOwner();
    if (!repositoriesCertificate(owner, archive, error))
        return false;
    return unpackArchive(archive, error);
}

bool RepoService::repositoriesCertificate(const std::string& owner, const std::string& path,
                                          std::string& error)
{
    auto response = m_client->repositoriesCertificate(owner);
    if (response.status_code() != web::http::status_codes::OK) {
        m_client->getResponseError(response, error);
        Logger::print(Logger::Error, I18n("Cannot download the repository certificates:"), error);
        return false;
    }
    try {
        const auto body = response.extract_vector().get();
        // The archive holds a private key: readable by nobody else while it
        // waits to be unpacked.
        if (!utils::writeFileAtomic(path, std::string(body.begin(), body.end()), KEY_MODE)) {
            const I18n message("Cannot write {}: {}", path, std::strerror(errno));
            error = message.str();
            Logger::print(Logger::Error, message);
            return false;
        }
        return true;
    } catch (const web::http::http_exception& e) {
        const I18n message("HTTP exception: {}", std::string(e.what()));
        error = message.str();
        Logger::print(Logger::Error, message);
    } catch (const std::exception& e) {
        const I18n message("Cannot read the repository certificate archive: {}", std::string(e.what()));
        error = message.str();
        Logger::print(Logger::Error, message);
    }
    return false;
}

bool RepoService::unpackArchive(const std::string& archive, std::string& error)
{
    // Private (0700): the archive holds a key.
    I18n failure;
    const utils::ScopedTempDir dir(&failure);
    if (!dir) {
        error = failure.str();
        return false;
    }

    // A refused archive stops here, before anything already installed is
    // touched.
    const auto [reason, extracted] = utils::extractArchive(archive, dir.path());
    if (!extracted) {
        const I18n message("Cannot extract {}: {}", archive, reason);
        error = message.str();
        Logger::print(Logger::Error, message.str());
        return false;
    }

    // A host that never had repository certificates gets the directory
    // with them, and only with them.
    const fs::path certDir = Singleton<Config>::instance()->repoCertDir();
    return installAll(installableFiles(dir.path()), certDir, error);
}

std::string RepoService::getCertPath() const
{
    return firstFileOf(Singleton<Config>::instance()->repoCertDir(), isCertExtension);
}

std::string RepoService::getKeyPath() const
{
    return firstFileOf(Singleton<Config>::instance()->repoCertDir(), isKeyExtension);
}

} // namespace MorvekSubscription
