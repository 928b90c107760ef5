#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

// Archives as an attacker or a broken server could send them, for the tests
// of everything that unpacks one.
namespace ms::test::archive {

struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    int perm = 0644;
    std::string content;
    std::string symlink;  // target of a symbolic link entry
    std::string hardlink; // target of a hard link entry
    dev_t rdev = 0;
    la_int64_t uid = 0;
    std::size_t filler = 0; // when set: the content is that many bytes of "A", written in pieces
};

Entry file(const std::string& name, int perm, const std::string& content, la_int64_t uid = 0);
// A large file that compresses to almost nothing and is never held whole.
Entry filled(const std::string& name, std::size_t size);
Entry dir(const std::string& name, int perm, la_int64_t uid = 0);
Entry symlink(const std::string& name, const std::string& target);
Entry hardlink(const std::string& name, const std::string& target);
// A device, FIFO or socket entry (type AE_IFCHR, AE_IFBLK, AE_IFIFO, AE_IFSOCK).
Entry node(const std::string& name, unsigned type, dev_t rdev = 0);

// A gzip-compressed tar made with libarchive's own writer, which keeps
// names exactly as given (absolute and ".." names included). Failures are
// reported as test failures.
void writeArchive(const std::filesystem::path& file, const std::vector<Entry>& entries);

} // namespace ms::test::archive
