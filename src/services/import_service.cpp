#include "services/import_service.h"

#include "foundation/config.h"
#include "foundation/durable/change_lock.h"
#include "foundation/regex.h"
#include "foundation/regular_file.h"
#include "foundation/scoped_temp_dir.h"
#include "foundation/durable/staged_file_set.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "pki/entitlement_cert.h"
#include "pki/key_pair.h"
#include "pki/pki_utils.h"
#include "services/status_service.h"
#include "stores/consumer.h"
#include "stores/installed_entitlements.h"
#include "stores/intermediate_certificates_manager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <climits>
#include <system_error>

namespace fs = std::filesystem;
using MorvekSubscription::ProductStatus;

namespace {

const boost::regex ARCHIVE_NAME(R"(.*\.tar\.gz$)", boost::regex::ECMAScript);
const boost::regex ENTITLEMENT_FILE(R"(.*/entitlement/[^/]+\.pem$)", boost::regex::ECMAScript);
const boost::regex INTERMEDIATE_FILE(R"(.*/intermediate/[^/]+\.pem$)", boost::regex::ECMAScript);
const boost::regex CONSUMER_FILE(R"(.*/consumer/[^/]+\.pem$)", boost::regex::ECMAScript);
const boost::regex KEY_FILE(R"(.*-key\.pem$)", boost::regex::ECMAScript);
const std::string CONSUMER_CERT = "cert.pem";
const std::string CONSUMER_KEY = "key.pem";

ProductStatus errorRecord(const I18n& message)
{
    ProductStatus status;
    status.code = ProductStatus::Error;
    status.message = message.str();
    return status;
}

// An archive from another host must not make OpenSSL ask the host
// program's terminal for a pass phrase.
int refusePassword(char*, int, int, void*)
{
    return -1;
}

bool parsesAsPrivateKey(const std::string& pem)
{
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, refusePassword, nullptr);
    const bool found = key != nullptr;
    EVP_PKEY_free(key);
    BIO_free(bio);
    ERR_clear_error();
    return found;
}

// The entitlement key files ("<serial>-key.pem") and the consumer key
// ("key.pem").
bool isKeyName(const fs::path& file)
{
    const std::string name = file.filename().string();
    return name == CONSUMER_KEY || utils::regex::fullMatch(name, KEY_FILE);
}

// The whole file, read through one descriptor; nothing when it cannot be
// read or is larger than anything the archive may unpack.
std::optional<std::string> readOnce(const fs::path& file)
{
    const int fd = utils::openRegularFile(file);
    if (fd < 0)
        return std::nullopt;
    auto content = utils::readRest(fd, utils::ARCHIVE_MEMBER_LIMIT);
    ::close(fd);
    return content;
}

} // namespace

void ImportService::log(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    sysEvent(type, message);
}

void ImportService::sysEvent(Logger::MessageType type, const I18n& message)
{
    Logger::systemEvent(type, {{"action", "import"}, {"text", message.str()}});
}

void ImportService::filterFilesToImport(const std::vector<fs::path>& files, std::vector<fs::path>* intermediate,
                                        std::vector<fs::path>* entitlement, std::vector<fs::path>* consumer)
{
    intermediate->clear();
    entitlement->clear();
    consumer->clear();
    for (const auto& file : files) {
        const std::string path = file.string();
        if (utils::regex::fullMatch(path, ENTITLEMENT_FILE))
            entitlement->push_back(file);
        else if (utils::regex::fullMatch(path, INTERMEDIATE_FILE))
            intermediate->push_back(file);
        else if (utils::regex::fullMatch(path, CONSUMER_FILE))
            consumer->push_back(file);
    }
}

std::vector<std::string> ImportService::extractIds(const std::vector<fs::path>& files)
{
    std::vector<std::string> ids;
    for (const auto& file : files) {
        const std::string path = file.string();
        if (!utils::regex::fullMatch(path, ENTITLEMENT_FILE) || utils::regex::fullMatch(path, KEY_FILE))
            continue;
        const pki::EntitlementCert cert(path);
        if (!cert.isValid())
            continue;
        for (const auto& id : cert.getProductList())
            ids.push_back(id);
    }
    return ids;
}

ImportService::Staging ImportService::stageGroup(const std::vector<fs::path>& files, const fs::path& base,
                                                 const fs::path& destDir, Staged& staged, std::string* detail)
{
    for (const auto& file : files) {
        // Each file is within the unpacking bound, so reading it whole is
        // cheap; only one is held at a time.
        const bool key = isKeyName(file);
        const auto content = readOnce(file);
        const bool fits = content && (key ? parsesAsPrivateKey(*content)
                                          : IntermediateCertificatesManager::holdsCertificate(*content));
        if (!fits) {
            *detail = file.lexically_relative(base).string();
            return Staging::Refused;
        }
        // A certificate file that carries a key as well is as private as a key.
        const bool secret = key || pki::holdsPrivateKey(*content);
        const fs::path target = destDir / file.filename();
        std::string error;
        if (!staged.files.add(target, *content, static_cast<mode_t>(secret ? 0600 : 0644), &error)) {
            *detail = I18n("Cannot write file {}", error).str();
            return Staging::NotWritten;
        }
        staged.targets.push_back(target);
        // The pair is checked in the bytes staged for it; of two files of
        // one name the later one is stored, and so is checked.
        if (utils::regex::fullMatch(file.string(), CONSUMER_FILE)) {
            if (file.filename() == CONSUMER_CERT)
                staged.consumerCert = content;
            else if (file.filename() == CONSUMER_KEY)
                staged.consumerKey = content;
        }
    }
    return Staging::Done;
}

std::optional<I18n> ImportService::checkConsumerPair(const Staged& staged)
{
    if (!staged.consumerCert && !staged.consumerKey)
        return std::nullopt;
    // Either half alone would be paired with the other half this host
    // holds now, which belongs to another identity.
    if (!staged.consumerCert)
        return I18n("the archive has no consumer certificate for its key");
    if (!staged.consumerKey)
        return I18n("the archive has no consumer key for its certificate");
    I18n reason;
    if (!pki::isMatchingKeyPair(*staged.consumerCert, *staged.consumerKey, reason))
        return reason;
    return std::nullopt;
}

std::pair<std::string, bool> ImportService::install(Staged& staged)
{
    // Every group was staged before this, so a full or read-only
    // directory, or a rename that fails, leaves each file as it was.
    std::string error;
    if (!staged.files.commit(&error))
        return {I18n("Cannot write file {}", error).str(), false};
    for (const auto& target : staged.targets)
        Logger::print(Logger::Info, I18n("Certificate successfully written to"), target.string());
    return {I18n("Files copied successful").str(), true};
}

std::list<ProductStatus> ImportService::import(const std::string& archivePath)
{
    if (!utils::regex::fullMatch(archivePath, ARCHIVE_NAME)) {
        log(Logger::Error, I18n("Wrong file {} extension", archivePath));
        return {errorRecord(I18n("Wrong file extension"))};
    }

    // Private keys are unpacked here, so the directory is the caller's alone.
    // The logged reason ("Cannot create temporary directory {}: {}") is
    // the event's text too.
    I18n failure("Cannot create temporary directory");
    const utils::ScopedTempDir tempDir(&failure);
    if (!tempDir) {
        sysEvent(Logger::Error, failure);
        return {errorRecord(I18n("Cannot create temporary directory"))};
    }

    // Links, devices, absolute names and ".." are refused here, and no
    // set-id bit survives.
    const auto extracted = utils::extractArchive(archivePath, tempDir.path());
    if (!extracted.second) {
        log(Logger::Error, I18n("Cannot extract {}: {}", archivePath, extracted.first));
        return {errorRecord(I18n("Cannot extract archive"))};
    }

    const std::vector<fs::path> files = utils::getFiles(tempDir.path());
    if (files.empty()) {
        log(Logger::Error, I18n("Archive {} is empty", archivePath));
        return {errorRecord(I18n("Archive is empty"))};
    }

    std::vector<fs::path> intermediate, entitlement, consumer;
    filterFilesToImport(files, &intermediate, &entitlement, &consumer);
    if (intermediate.empty())
        log(Logger::Error, I18n("Archive {} does not contain intermediate certificates", archivePath));
    if (entitlement.empty())
        log(Logger::Error, I18n("Archive {} does not contain entitlement certificates", archivePath));
    if (intermediate.empty() || entitlement.empty())
        return {errorRecord(I18n("Archive does not contain necessary files"))};

    // Every file is read, checked and staged before the first one replaces
    // anything stored: a broken archive leaves the host as it was. No other
    // change runs meanwhile, from the first staged file to the last rename.
    const utils::ChangeLock lock;
    if (!lock) {
        log(Logger::Error, I18n("Error on import files to system directories: {}", lock.failure()));
        return {errorRecord(lock.failure())};
    }
    const Config* config = Singleton<Config>::instance();
    Staged staged;
    std::string detail;
    Staging outcome = stageGroup(intermediate, tempDir.path(), config->intermediateCertDir(), staged, &detail);
    if (outcome == Staging::Done)
        outcome = stageGroup(entitlement, tempDir.path(), config->entitlementCertDir(), staged, &detail);
    if (outcome == Staging::Done)
        outcome = stageGroup(consumer, tempDir.path(), config->consumerCertDir(), staged, &detail);
    if (outcome == Staging::Refused) {
        log(Logger::Error, I18n("File {} of archive {} is neither a certificate nor a private key of the "
                                "kind its name says",
                                detail, archivePath));
        return {errorRecord(I18n("Archive contains invalid certificates or keys"))};
    }
    if (outcome == Staging::NotWritten) {
        log(Logger::Error, I18n("Error on import files to system directories: {}", detail));
        return {errorRecord(I18n("Error on import files to system directories"))};
    }

    if (const auto mismatch = checkConsumerPair(staged)) {
        log(Logger::Error, I18n("The consumer certificate and key of archive {} cannot be used: {}", archivePath,
                                *mismatch));
        return {errorRecord(I18n("Archive contains invalid certificates or keys"))};
    }

    const auto result = install(staged);
    // The identity this process presents is the one on disk: the imported
    // one, or the one kept when the import was undone.
    if (!consumer.empty())
        Singleton<Consumer>::instance()->reload();
    if (!result.second) {
        log(Logger::Error, I18n("Error on import files to system directories: {}", result.first));
        return {errorRecord(I18n("Error on import files to system directories"))};
    }

    // Every product is judged against one reading of the entitlement
    // directory: a reading per product would grow with the square of the
    // entitlements, minutes for the largest hosts.
    InstalledEntitlements installed;
    StatusService status(nullptr);
    std::list<ProductStatus> statuses;
    for (const auto& id : extractIds(files))
        statuses.push_back(status.productStatus(id, installed));
    log(Logger::Info, I18n("Successful import"));
    return statuses;
}
