#include "services/export_service.h"

#include "foundation/config.h"
#include "foundation/durable/file_writer.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"
#include "foundation/singleton.h"
#include "foundation/utils.h"
#include "api/verify_manager.h"
#include "stores/installed_product_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cpprest/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

void logExportEvent(Logger::MessageType type, const I18n& message)
{
    Logger::print(type, message);
    Logger::systemEvent(type, {{"action", "export"}, {"text", message.str()}});
}

std::string errorText(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "";
}

la_ssize_t appendToString(archive*, void* buffer, const void* data, size_t size)
{
    static_cast<std::string*>(buffer)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::optional<std::string> readWhole(const std::string& path)
{
    // A link is followed, as the product loader follows it. Only a regular
    // file is read: the open never waits on a FIFO standing at the name, and
    // a directory there is passed over like a missing file.
    return utils::readRegularFile(path, utils::Links::Followed);
}

// What stands at the export path, as far as the archive may take its place.
enum class Target {
    Free,        // nothing
    Replaceable, // a regular file, or a link that leads to one or to nothing
    Refused,     // anything else, or it cannot be looked at
};

// Renaming over a device such as /dev/null, a FIFO, a socket or a directory
// would swap it for a plain file, for every program on the host; a link is
// replaced itself, never followed. reason receives why a target is refused.
Target inspectTarget(const std::string& path, I18n& reason)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return Target::Free;
        reason = I18n::fromString(std::strerror(errno));
        return Target::Refused;
    }
    if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Target::Replaceable;
        reason = I18n::fromString(std::strerror(errno));
        return Target::Refused;
    }
    if (S_ISREG(info.st_mode))
        return Target::Replaceable;
    reason = I18n("Not a regular file");
    return Target::Refused;
}

// Replaces the replaceable entry at path with the staged archive. A plain
// rename would replace whatever was put there since the last look, so the
// two names are exchanged instead and what comes out is judged: anything
// the export may not replace is exchanged back and kept as it was. Where
// nothing stands any more, nothing that appears is replaced either.
bool replaceTarget(const std::filesystem::path& staged, const std::string& path, I18n& reason)
{
    if (utils::exchangeNames(staged.c_str(), path.c_str()) != 0) {
        if (errno == ENOENT) { // removed since the last look
            if (utils::commitNewFile(staged, path))
                return true;
            reason = I18n::fromString(std::strerror(errno));
            return false;
        }
        // A file system or system call filter that cannot exchange: the
        // plain rename still never replaces a directory.
        if (utils::commitFile(staged, path))
            return true;
        reason = I18n::fromString(std::strerror(errno));
        return false;
    }
    // The staged name now holds what stood at path: the same entry, in the
    // same directory, so a relative link leads where it led.
    I18n refused;
    if (inspectTarget(staged.string(), refused) != Target::Refused) {
        ::unlink(staged.c_str());
        return true;
    }
    reason = I18n("Not a regular file");
    if (utils::exchangeNames(staged.c_str(), path.c_str()) != 0 && ::rename(staged.c_str(), path.c_str()) != 0) {
        // Neither way back: it stays under the hidden name beside path.
        Logger::print(Logger::Error, I18n("Cannot put back {} at {}: {}", staged.string(), path,
                                          std::string(std::strerror(errno))));
        return false;
    }
    ::unlink(staged.c_str());
    return false;
}

// Puts the staged archive at path. Building and writing it took a while, so
// the path is looked at again right before: a target replaceable at the
// start must still be so, and where nothing stood at the start nothing is
// replaced, not even what appears up to the rename itself. The staged file
// is gone afterwards in every case.
bool placeArchive(const std::filesystem::path& staged, const std::string& path, Target atStart, I18n& reason)
{
    const Target now = inspectTarget(path, reason);
    if (now == Target::Free) {
        if (utils::commitNewFile(staged, path))
            return true;
        reason = I18n::fromString(std::strerror(errno));
        return false;
    }
    if (now == Target::Replaceable && atStart == Target::Replaceable)
        return replaceTarget(staged, path, reason);
    if (now == Target::Replaceable) // it appeared during the export
        reason = I18n::fromString(std::strerror(EEXIST));
    ::unlink(staged.c_str());
    return false;
}

std::set<std::string> allProductIds(const InstalledProductManager& products)
{
    std::set<std::string> ids;
    for (std::size_t i = 0; i < products.getCount(); ++i)
        ids.insert(products.getProduct(i)->getId());
    return ids;
}

} // namespace

bool ExportService::addEntry(archive* writer, const std::string& name, const char* data, unsigned long size)
{
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    if (!entry)
        return false;
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK)
        return false;
    if (size > 0 && archive_write_data(writer, data, size) != static_cast<la_ssize_t>(size))
        return false;
    return archive_write_finish_entry(writer) == ARCHIVE_OK;
}

bool ExportService::compressProducts(archive* writer, const std::set<std::string>& ids)
{
    const std::string dir = Singleton<Config>::instance()->productCertDir();
    const InstalledProductManager* products = Singleton<InstalledProductManager>::instance();
    for (const auto& id : ids) {
        const auto product = products->getById(id);
        if (!product) {
            Logger::print(Logger::Warning, I18n("Product id"), id, I18n("could not be found"));
            continue;
        }
        // Only certificates of the product directory, stored under their id:
        // an id (certificate content) that is no plain file name is passed over.
        if (product->getId().find_first_of(std::string("/\0", 2)) != std::string::npos) {
            Logger::print(Logger::Warning, I18n("Product id"), id, I18n("is not a file name"));
            continue;
        }
        const std::string name = dir + "/" + product->getId() + ".pem";
        const auto content = readWhole(name);
        if (!content)
            continue;
        if (!addEntry(writer, name, content->data(), content->size()))
            return false;
    }
    return true;
}

bool ExportService::exportData(const std::string& path, const std::set<std::string>& productIds)
{
    // The archive is made in memory first: only a complete one reaches the
    // disk, and then through a temporary file renamed over path.
    std::string content;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    bool built = writer && archive_write_add_filter_gzip(writer.get()) == ARCHIVE_OK &&
                 archive_write_set_format_ustar(writer.get()) == ARCHIVE_OK &&
                 archive_write_set_format_pax_restricted(writer.get()) == ARCHIVE_OK &&
                 // Unpadded last block: the output is a file, not a tape.
                 archive_write_set_bytes_in_last_block(writer.get(), 1) == ARCHIVE_OK &&
                 archive_write_open2(writer.get(), &content, nullptr, appendToString, nullptr, nullptr) == ARCHIVE_OK;

    if (built) {
        auto data = web::json::value::object();
        data["type"] = web::json::value::string("system");
        data["name"] = web::json::value::string(utils::getHostname());
        data["arch"] = web::json::value::string(VerifyManager::systemArch());
        const InstalledProductManager* products = Singleton<InstalledProductManager>::instance();
        const bool all = productIds.empty();
        data["installedProducts"] = all ? products->toJson() : products->toJson(productIds);
        built = compressProducts(writer.get(), all ? allProductIds(*products) : productIds);
        const std::string text = data.serialize();
        built = built && addEntry(writer.get(), "data.json", text.data(), text.size());
        built = built && archive_write_close(writer.get()) == ARCHIVE_OK;
    }
    if (!built) {
        logExportEvent(Logger::Error, I18n("Cannot write archive {}: {}", path, writer ? errorText(writer.get()) : ""));
        return false;
    }

    I18n refused;
    const Target atStart = inspectTarget(path, refused);
    if (atStart == Target::Refused) {
        logExportEvent(Logger::Warning, I18n("Cannot open archive {}: {}", path, refused));
        return false;
    }
    const auto staged = utils::stageFile(path, content, 0644);
    if (!staged) {
        logExportEvent(Logger::Warning, I18n("Cannot open archive {}: {}", path, std::string(std::strerror(errno))));
        return false;
    }
    if (!placeArchive(*staged, path, atStart, refused)) {
        logExportEvent(Logger::Warning, I18n("Cannot open archive {}: {}", path, refused));
        return false;
    }
    logExportEvent(Logger::Info, I18n("System information has been exported"));
    return true;
}
