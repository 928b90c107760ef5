#include "stores/entitlement_cache.h"

#include "stores/entitlement_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace fs = std::filesystem;
using pki::CertificateFile;

namespace {

// A file can change again within the same tick of the clock its times come
// from and keep every time and its size. Only what was seen this long after
// its last change is trusted to show a later change; anything younger is
// read again. Covers file systems that keep times to the second.
constexpr std::int64_t SETTLED_NS = 2'000'000'000;

bool settled(std::int64_t changedNs, std::int64_t seenAtNs)
{
    return changedNs < seenAtNs - SETTLED_NS;
}

// Closes the directory's descriptor when the call ends.
class DirectoryFd {
public:
    explicit DirectoryFd(const std::string& path)
        : m_fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~DirectoryFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirectoryFd(const DirectoryFd&) = delete;
    DirectoryFd& operator=(const DirectoryFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool statDirectory(int directoryFd, struct stat* status)
{
    return directoryFd >= 0 && ::fstat(directoryFd, status) == 0 && S_ISDIR(status->st_mode);
}

// Follows a symbolic link, as the listing does.
bool statEntry(int directoryFd, const std::string& name, const std::string& path,
               struct stat* status)
{
    if (directoryFd >= 0)
        return ::fstatat(directoryFd, name.c_str(), status, 0) == 0;
    return ::stat(path.c_str(), status) == 0;
}

} // namespace

EntitlementCache::Certificates EntitlementCache::read(const EntitlementManager& manager)
{
    const std::string& path = manager.getDirectory();
    // The same prefix that joining the directory with each name gives.
    const std::string prefix = (fs::path(path) / "").string();

    std::lock_guard<std::mutex> lock(m_mutex);
    const DirectoryFd directoryFd(path);
    Directory& directory = m_directories[path];
    if (!listingStillHolds(directory, directoryFd.get()))
        relist(directory, directoryFd.get(), manager);

    Certificates certificates;
    certificates.reserve(directory.files.size());
    std::string filePath = prefix;
    for (File& file : directory.files) {
        filePath.replace(prefix.size(), std::string::npos, file.name);
        refresh(file, directoryFd.get(), filePath);
        if (file.summary)
            certificates.push_back(file.summary);
        else
            CertificateFile::logFailure(file.outcome, filePath);
    }
    return certificates;
}

std::size_t EntitlementCache::parsedFiles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parsedFiles;
}

bool EntitlementCache::listingStillHolds(const Directory& directory, int directoryFd)
{
    struct stat status {};
    return directory.reusable && statDirectory(directoryFd, &status) &&
           pki::FileStamp::of(status) == directory.stamp &&
           settled(directory.stamp.changedNs, directory.listedAtNs);
}

void EntitlementCache::relist(Directory& directory, int directoryFd,
                              const EntitlementManager& manager)
{
    // Taken before the listing: a change while it runs shows next time.
    struct stat status {};
    const bool isDirectory = statDirectory(directoryFd, &status);
    directory.stamp = isDirectory ? pki::FileStamp::of(status) : pki::FileStamp();
    directory.listedAtNs = pki::realTimeNs();

    bool stable = false;
    const std::vector<std::string> names = manager.listCertificateNames(&stable);
    directory.reusable = isDirectory && stable;

    // Both lists are in name order: what was read of a file that is still
    // listed is carried over.
    std::vector<File> files;
    files.reserve(names.size());
    auto old = directory.files.begin();
    for (const std::string& name : names) {
        while (old != directory.files.end() && old->name < name)
            ++old;
        if (old != directory.files.end() && old->name == name) {
            files.push_back(std::move(*old));
        } else {
            files.emplace_back();
            files.back().name = name;
        }
    }
    directory.files = std::move(files);
}

void EntitlementCache::refresh(File& file, int directoryFd, const std::string& path)
{
    struct stat status {};
    if (file.outcome != CertificateFile::Outcome::Missing &&
        statEntry(directoryFd, file.name, path, &status) &&
        S_ISREG(status.st_mode) && pki::FileStamp::of(status) == file.stamp &&
        settled(file.stamp.changedNs, file.readAtNs))
        return;

    file.readAtNs = pki::realTimeNs();
    CertificateFile parsed = CertificateFile::read(path, pki::Parsing::FieldsOnly);
    ++m_parsedFiles;
    file.outcome = parsed.outcome();
    file.stamp = parsed.stamp();
    const pki::X509Ptr x509 = parsed.take();
    file.summary = x509 ? std::make_shared<const pki::EntitlementSummary>(
                              pki::EntitlementSummary::read(x509.get(), path))
                        : nullptr;
}
