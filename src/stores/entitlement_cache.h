#pragma once

#include "pki/certificate_file.h"
#include "pki/entitlement_summary.h"
#include "pki/file_stamp.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EntitlementManager;

// The entitlement certificates of a directory as status and listings read
// them, kept for the life of the process so that repeated calls re-parse
// only the files that changed. A file counts as unchanged only when its
// path, device, inode, size, modification and change times (to the
// nanosecond) all match what was seen when it was parsed; the directory's
// list of names is reused on the same terms. One parsed certificate is held
// at a time: what is kept is the summary read from it.
class EntitlementCache {
public:
    using Certificates = std::vector<std::shared_ptr<const pki::EntitlementSummary>>;

    // The certificate files of the manager's directory that hold a
    // certificate, in file-name order, keys excluded: the files that
    // EntitlementManager::getInstalledCerts lists, less those that do not
    // load. Each call logs what listing the directory and reading the files
    // afresh would log.
    Certificates read(const EntitlementManager& manager);

    // Certificate files parsed so far.
    std::size_t parsedFiles() const;

private:
    struct File {
        std::string name;
        pki::FileStamp stamp;
        std::int64_t readAtNs = 0;
        pki::CertificateFile::Outcome outcome = pki::CertificateFile::Outcome::Missing;
        std::shared_ptr<const pki::EntitlementSummary> summary;
    };
    struct Directory {
        pki::FileStamp stamp;
        std::int64_t listedAtNs = 0;
        bool reusable = false;
        std::vector<File> files;
    };

    // The directory is looked at through one descriptor per call, so each
    // file's status costs no walk along the directory's path.
    static bool listingStillHolds(const Directory& directory, int directoryFd);
    static void relist(Directory& directory, int directoryFd, const EntitlementManager& manager);
    void refresh(File& file, int directoryFd, const std::string& path);

    mutable std::mutex m_mutex;
    std::map<std::string, Directory> m_directories;
    std::size_t m_parsedFiles = 0;
};
