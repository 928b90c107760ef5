/*
 * Describes archive entries of each kind as plain values and writes a list of them into a
 * gzip-compressed pax tar with libarchive. Every factory starts from file() and changes only the
 * fields its kind needs. writeArchive turns each Entry into a header in list order, and writes
 * data only for regular entries that are not hard links.
 */
#include "support/archive_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ms::test::archive {

Entry file(const std::string& name, int perm, const std::string& content, la_int64_t uid)
{
    Entry e;
    e.name = name;
    e.perm = perm;
    e.content = content;
    e.uid = uid;
    return e;
}

Entry filled(const std::string& name, std::size_t size)
{
    Entry e = file(name, 0644, "");
    e.filler = size;
    return e;
}

Entry dir(const std::string& name, int perm, la_int64_t uid)
{
    Entry e = file(name, perm, "", uid);
    e.type = AE_IFDIR;
    return e;
}

Entry symlink(const std::string& name, const std::string& target)
{
    Entry e = file(name, 0777, "");
    e.type = AE_IFLNK;
    e.symlink = target;
    return e;
}

Entry hardlink(const std::string& name, const std::string& target)
{
    Entry e = file(name, 0644, "");
    e.hardlink = target;
    return e;
}

Entry node(const std::string& name, unsigned type, dev_t rdev)
{
    Entry e = file(name, 0666, "");
    e.type = type;
    e.rdev = rdev;
    return e;
}

void writeArchive(const std::filesystem::path& file, const std::vector<Entry>& entries)
{
    ::archive* writer = archive_write_new();
    // ASSERT_EQ returns from this void function on failure, so no entry is written through a
    // writer whose setup failed.
    ASSERT_EQ(archive_write_add_filter_gzip(writer), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_pax_restricted(writer), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        ::archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        archive_entry_set_uid(entry, e.uid);
        // The group id is always set to the same number as the owner.
        archive_entry_set_gid(entry, e.uid);
        // Every entry gets the same fixed modification time instead of the current time.
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (!e.symlink.empty())
            archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.rdev)
            archive_entry_set_rdev(entry, e.rdev);
        // Directories, symbolic links and nodes carry no data, and a hard link entry refers to its
        // target's data, so these are all written with size 0.
        const bool hasData = e.type == AE_IFREG && e.hardlink.empty();
        const std::size_t size = e.filler > 0 ? e.filler : e.content.size();
        archive_entry_set_size(entry, hasData ? static_cast<la_int64_t>(size) : 0);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        // Filler wins over content when both are set, and is streamed in 64 KiB pieces so the
        // whole size is never held in memory; filler 150000 writes 65536, 65536 and then 18928
        // bytes.
        if (hasData && e.filler > 0) {
            const std::string piece(64 * 1024, 'A');
            for (std::size_t left = e.filler; left > 0;) {
                const std::size_t now = std::min(left, piece.size());
                archive_write_data(writer, piece.data(), now);
                left -= now;
            }
        } else if (hasData && !e.content.empty()) {
            archive_write_data(writer, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

} // namespace ms::test::archive
