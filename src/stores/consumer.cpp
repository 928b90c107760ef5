/*
 * Keeps the host's consumer identity in memory and on disk. The constructor loads whatever cert
 * and key entries the configured directory holds. fromJson replaces every field from a
 * registration reply, after which saveIdentity writes the key and the certificate together through
 * one staged set. load only overwrites what it finds, while reload clears the fields first.
 * identityFiles and removeKeyCertFiles cover the same entries load would read, so removal leaves
 * nothing that a later load could take for an identity.
 */
#include "stores/consumer.h"

#include "foundation/config.h"
#include "foundation/i18n.h"
#include "foundation/dir_entries.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"
#include "foundation/singleton.h"
#include "foundation/durable/staged_file_set.h"
#include "pki/pki_utils.h"

#include <filesystem>
#include <iterator>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const std::string CERT_FILE = "cert.pem";
const std::string KEY_FILE = "key.pem";

// Input that is not an object, a missing member, or a member that is not a string all give an
// empty string, so a malformed reply leaves the field empty instead of throwing.
std::string stringMember(const web::json::value& object, const std::string& name)
{
    if (!object.is_object() || !object.has_field(name))
        return {};
    const web::json::value& member = object.at(name);
    return member.is_string() ? member.as_string() : std::string();
}

// The pointer refers into object and is valid only while object lives; it is null when the member
// is absent or not an object.
const web::json::value* objectMember(const web::json::value& object, const std::string& name)
{
    if (!object.is_object() || !object.has_field(name))
        return nullptr;
    const web::json::value& member = object.at(name);
    return member.is_object() ? &member : nullptr;
}

} // namespace

Consumer::Consumer()
{
    load(getConsumerDir());
}

const std::string& Consumer::getUuid() const
{
    return m_uuid;
}

bool Consumer::isValid() const
{
    // Only the uuid is checked; it comes from the certificate on load or from the reply in
    // fromJson, and key and certificate text play no part.
    return !m_uuid.empty();
}

std::shared_ptr<pki::ConsumerCert> Consumer::getCert() const
{
    return m_certificate;
}

const std::string& Consumer::getOwner() const
{
    return m_owner;
}

std::string Consumer::getConsumerDir() const
{
    return Singleton<Config>::instance()->consumerCertDir();
}

std::string Consumer::getCertFile() const
{
    return getConsumerDir() + "/" + CERT_FILE;
}

std::string Consumer::getKeyFile() const
{
    return getConsumerDir() + "/" + KEY_FILE;
}

bool Consumer::saveCert() const
{
    if (m_uuid.empty())
        return false;
    // After a reload the text is empty; writing it would wipe the stored
    // certificate.
    if (m_cert.empty()) {
        Logger::print(Logger::Warning, I18n("No certificate to write to"), getCertFile());
        return false;
    }
    return pki::writeCert(m_cert, getCertFile(), 0644);
}

bool Consumer::saveKey() const
{
    if (m_uuid.empty())
        return false;
    if (m_key.empty()) {
        Logger::print(Logger::Warning, I18n("No private key to write to"), getKeyFile());
        return false;
    }
    // The key is written owner-only (0600), unlike the certificate's 0644.
    return pki::writeCert(m_key, getKeyFile(), 0600);
}

bool Consumer::saveIdentity() const
{
    // After load or reload, m_cert stays empty because only the parsed certificate is set, so this
    // refuses rather than writing half an identity.
    if (m_uuid.empty() || m_key.empty() || m_cert.empty()) {
        Logger::print(Logger::Error, I18n("The consumer identity is incomplete"), getConsumerDir());
        return false;
    }
    const fs::path keyFile = getKeyFile();
    const fs::path certFile = getCertFile();
    // The key goes into place first: whoever finds the certificate finds
    // its key beside it. Both change, or neither does, also when the
    // process is killed between the two.
    utils::StagedFileSet files;
    std::string error;
    if (!files.add(keyFile, m_key, 0600, &error) || !files.add(certFile, m_cert, 0644, &error) ||
        !files.commit(&error)) {
        Logger::print(Logger::Error, I18n("Failed to write the consumer identity to"), getConsumerDir(), error);
        return false;
    }
    Logger::print(Logger::Info, I18n("Certificate successfully written to"), keyFile.string());
    Logger::print(Logger::Info, I18n("Certificate successfully written to"), certFile.string());
    return true;
}

void Consumer::fromJson(const web::json::value& record)
{
    // Every field is cleared first, so a reply that lacks a member leaves that field empty instead
    // of keeping the old value.
    m_uuid.clear();
    m_owner.clear();
    m_key.clear();
    m_cert.clear();
    m_certificate.reset();
    try {
        if (!record.is_object())
            return;
        m_uuid = stringMember(record, "uuid");
        if (const auto* owner = objectMember(record, "owner"))
            m_owner = stringMember(*owner, "key");
        if (const auto* idCert = objectMember(record, "idCert")) {
            m_key = stringMember(*idCert, "key");
            m_cert = stringMember(*idCert, "cert");
        }
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Failed to read the consumer record"), e.what());
    }
}

void Consumer::load(const std::string& dir)
{
    try {
        std::error_code ec;
        if (!utils::entryExists(dir, ec))
            return;
        // ec is checked only after the loop, so any entries that were returned are still used.
        for (const auto& listed : utils::listDirectory(dir, ec)) {
            const fs::path& entry = listed.path();
            std::error_code typeError;
            // An entry whose type cannot be read counts as not a directory and is still
            // considered.
            if (fs::is_directory(entry, typeError))
                continue;
            const std::string stem = entry.stem().string();
            // Any extension matches, so both cert.pem and cert.bak land here, and whichever such
            // entry comes later in the listing wins.
            if (stem == "cert") {
                m_certificate = std::make_shared<pki::ConsumerCert>(entry.string());
                m_uuid = m_certificate->getUuid();
                m_owner = m_certificate->getOwner();
            } else if (stem == "key") {
                loadKey(entry.string());
            }
        }
        if (ec)
            Logger::print(Logger::Error, I18n("Failed to read directory"), dir, ec.message());
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Failed to read directory"), dir, e.what());
    }
}

void Consumer::loadKey(const std::string& path)
{
    // Close-on-exec from the open on, so that no program the host starts
    // meanwhile on another thread inherits the key; non-blocking, so that a
    // FIFO standing there cannot block the host program.
    auto content = utils::readRegularFile(path, utils::Links::Followed);
    // An unreadable key is logged, and m_key keeps whatever value it had.
    if (!content) {
        Logger::print(Logger::Error, I18n("Failed to open file"), path);
        return;
    }
    m_key = std::move(*content);
}

void Consumer::reload()
{
    // Clearing first makes a field that nothing on disk sets end up empty; for example, a deleted
    // key.pem leaves m_key empty, where load alone would keep the old key.
    m_uuid.clear();
    m_owner.clear();
    m_key.clear();
    m_cert.clear();
    m_certificate.reset();
    load(getConsumerDir());
}

std::vector<std::string> Consumer::identityFiles() const
{
    // The configured key and certificate paths come first, in that order, even when absent, so
    // removal tries them before any stray entries.
    std::vector<std::string> paths{getKeyFile(), getCertFile()};
    std::error_code ec;
    for (const auto& listed : utils::listDirectory(getConsumerDir(), ec)) {
        std::error_code typeError;
        if (fs::is_directory(listed.path(), typeError))
            continue;
        const std::string stem = listed.path().stem().string();
        const std::string path = listed.path().string();
        // Entries equal to the two configured paths are skipped so that they are not listed twice.
        if ((stem == "cert" || stem == "key") && path != paths[0] && path != paths[1])
            paths.push_back(path);
    }
    return paths;
}

bool Consumer::removeKeyCertFiles()
{
    bool removed = true;
    for (const std::string& path : identityFiles())
        removed = removeFile(path) && removed;
    return removed;
}

bool Consumer::removeFile(const std::string& path)
{
    std::error_code ec;
    // A file that is already gone counts as removed; when its existence cannot be determined,
    // removal is still attempted.
    if (!utils::entryExists(path, ec, false) && !ec)
        return true;
    fs::remove(path, ec);
    if (!ec)
        return true;
    Logger::print(Logger::Error, path, ec.message());
    return false;
}
