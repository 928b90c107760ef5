#include "foundation/utils.h"

#include "foundation/at_return.h"
#include "foundation/dir_entries.h"
#include "foundation/logger.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace utils {

namespace {

// Restores permissions and times only: never owners, ACLs or file flags
// from an archive that came from outside. The writer refuses ".." and any
// path through a symbolic link on disk. Absolute names are refused before
// the writer sees them (the writer is handed destDir-based absolute paths,
// so its own absolute-path check would refuse every entry).
constexpr int WRITE_FLAGS = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                            ARCHIVE_EXTRACT_SECURE_SYMLINKS;

std::string errorText(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "";
}

// Whether some part of name between slashes passes test. The parts are
// looked at in place: a flood of members must not cost an allocation each.
template <typename Test>
bool anyPart(std::string_view name, Test test)
{
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (test(name.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// Why an entry may not be unpacked, if it may not.
std::optional<I18n> refusalReason(archive_entry* entry, const std::string& name)
{
    if (archive_entry_hardlink(entry))
        return I18n("hard links are not allowed");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK)
        return I18n("symbolic links are not allowed");
    if (type != AE_IFREG && type != AE_IFDIR)
        return I18n("only regular files and directories are allowed");
    if (name.empty())
        return I18n("the entry has no name");
    if (name.front() == '/')
        return I18n("absolute names are not allowed");
    if (anyPart(name, [](std::string_view part) { return part == ".."; }))
        return I18n("names with \"..\" are not allowed");
    return std::nullopt;
}

// "." or "./": the target directory itself, which already exists and keeps
// the mode its creator gave it.
bool namesTargetItself(const std::string& name)
{
    return !anyPart(name, [](std::string_view part) { return !part.empty() && part != "."; });
}

// Why an entry of that many bytes may not be unpacked after total bytes of
// earlier entries, if it may not.
std::optional<I18n> sizeRefusal(std::uintmax_t size, std::uintmax_t total)
{
    if (size > ARCHIVE_MEMBER_LIMIT)
        return I18n("files larger than {} bytes are not allowed", ARCHIVE_MEMBER_LIMIT);
    if (size > ARCHIVE_TOTAL_LIMIT - total)
        return I18n("archives that unpack to more than {} bytes are not allowed", ARCHIVE_TOTAL_LIMIT);
    return std::nullopt;
}

std::pair<I18n, bool> refuse(const fs::path& archivePath, const std::string& name, const std::string& shown,
                             const I18n& reason)
{
    Logger::print(Logger::Error, I18n("Refused archive entry {} of {}: {}", name, archivePath.string(), reason));
    return {I18n("Error writing file {}: {}", shown, reason), false};
}

// Copies the entry's data block by block, never more than the bounds allow
// (a header may understate the size, and a sparse block may lie far out).
// *total grows by the extent of what was written.
std::optional<std::pair<I18n, bool>> copyData(archive* reader, archive* writer, const fs::path& archivePath,
                                              const std::string& name, const std::string& target,
                                              std::uintmax_t* total)
{
    std::uintmax_t extent = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            *total += extent;
            return std::nullopt;
        }
        if (status < ARCHIVE_OK)
            return std::make_pair(I18n("Error reading file data {}: {}", name, errorText(reader)), false);
        const std::uintmax_t start = offset > 0 ? static_cast<std::uintmax_t>(offset) : 0;
        if (start > ARCHIVE_TOTAL_LIMIT || size > ARCHIVE_TOTAL_LIMIT)
            extent = ARCHIVE_TOTAL_LIMIT + 1;
        else
            extent = std::max(extent, start + size);
        if (const auto reason = sizeRefusal(extent, *total))
            return refuse(archivePath, name, target, *reason);
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_OK)
            return std::make_pair(I18n("Error writing file data {}: {}", target, errorText(writer)), false);
    }
}

} // namespace

std::pair<I18n, bool> extractArchive(const fs::path& archivePath, const fs::path& destDir)
{
    AtReturn readerGuard;
    AtReturn writerGuard;

    std::error_code error;
    if (!utils::entryExists(archivePath, error))
        return {I18n("{} does not exist", archivePath.string()), false};
    if (!utils::entryExists(destDir, error)) {
        fs::create_directories(destDir, error);
        if (error)
            return {I18n("Failed to create directory {}: {}", destDir.string(), error.message()), false};
    }
    // Without links in the base, the writer's link check covers exactly
    // what lies below destDir.
    fs::path base = fs::canonical(destDir, error);
    if (error)
        base = destDir;

    archive* reader = archive_read_new();
    archive* writer = archive_write_disk_new();
    readerGuard.set([reader] {
        archive_read_close(reader);
        archive_read_free(reader);
    });
    writerGuard.set([writer] {
        archive_write_close(writer);
        archive_write_free(writer);
    });
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    archive_write_disk_set_options(writer, WRITE_FLAGS);
    archive_write_disk_set_standard_lookup(writer);

    if (archive_read_open_filename(reader, archivePath.c_str(), 10240) != ARCHIVE_OK)
        return {I18n("Cannot open {}: {}", archivePath.string(), errorText(reader)), false};

    std::uintmax_t total = 0;
    std::uintmax_t members = 0;
    // Reused for every member, so that a flood of them costs no allocation
    // each.
    const std::string baseText = base.string();
    const char* const separator = !baseText.empty() && baseText.back() == '/' ? "" : "/";
    std::string name;
    std::string target;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return {I18n("Successfully extracted"), true};
        if (status < ARCHIVE_OK)
            return {I18n("Error reading archive {}: {}", archivePath.string(), errorText(reader)), false};

        const char* rawName = archive_entry_pathname(entry);
        name.assign(rawName ? rawName : "");
        // Every member counts, whatever it is: each one costs work.
        if (++members > ARCHIVE_COUNT_LIMIT)
            return refuse(archivePath, name, base.string() + "/" + name,
                          I18n("archives of more than {} members are not allowed", ARCHIVE_COUNT_LIMIT));
        if (const auto reason = refusalReason(entry, name))
            return refuse(archivePath, name, base.string() + "/" + name, *reason);
        // The declared size refuses an oversized entry before anything of it
        // is written; copyData holds the data itself to the same bounds.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (const auto reason = sizeRefusal(declared > 0 ? static_cast<std::uintmax_t>(declared) : 0, total))
            return refuse(archivePath, name, base.string() + "/" + name, *reason);
        if (namesTargetItself(name))
            continue;

        target.assign(baseText).append(separator).append(name);
        archive_entry_set_pathname(entry, target.c_str());
        // No set-user-id, set-group-id or sticky bits from outside.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (archive_write_header(writer, entry) < ARCHIVE_OK)
            return {I18n("Error writing file {}: {}", target, errorText(writer)), false};
        if (archive_entry_size(entry) > 0) {
            if (auto failure = copyData(reader, writer, archivePath, name, target, &total))
                return *failure;
        }
        if (archive_write_finish_entry(writer) < ARCHIVE_OK)
            return {I18n("Error finishing entry {}: {}", name, errorText(writer)), false};
    }
}

} // namespace utils
