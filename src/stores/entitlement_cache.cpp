#include "stores/entitlement_cache.h"

#include "stores/entitlement_manager.h"

#include <sys/stat.h>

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

bool statPath(const std::string& path, struct stat* status)
{
    return ::stat(path.c_str(), status) == 0;
}

} // namespace

EntitlementCache::Certificates EntitlementCache::read(const EntitlementManager& manager)
{
    const std::string& path = manager.getDirectory();
    // The same prefix that joining the directory with each name gives.
    const std::string prefix = (fs::path(path) / "").string();

    std::lock_guard<std::mutex> lock(m_mutex);
    Directory& directory = m_directories[path];
    if (!listingStillHolds(directory, path))
        relist(directory, path, manager);

    Certificates certificates;
    certificates.reserve(directory.files.size());
    for (File& file : directory.files) {
        const std::string filePath = prefix + file.name;
        refresh(file, filePath);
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

bool EntitlementCache::listingStillHolds(const Directory& directory, const std::string& path) const
{
    struct stat status {};
    return directory.reusable && statPath(path, &status) && S_ISDIR(status.st_mode) &&
           pki::FileStamp::of(status) == directory.stamp &&
           settled(directory.stamp.changedNs, directory.listedAtNs);
}

void EntitlementCache::relist(Directory& directory, const std::string& path,
                              const EntitlementManager& manager)
{
    // Taken before the listing: a change while it runs shows next time.
    struct stat status {};
    const bool isDirectory = statPath(path, &status) && S_ISDIR(status.st_mode);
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

void EntitlementCache::refresh(File& file, const std::string& path)
{
    struct stat status {};
    if (file.outcome != CertificateFile::Outcome::Missing && statPath(path, &status) &&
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
