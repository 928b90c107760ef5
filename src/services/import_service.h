#pragma once

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "morvek-subscription/records.h"

#include <sys/types.h>

#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <vector>

// Installs the certificates of an import archive (a gzip tar of the
// entitlement, intermediate and consumer certificate directories of another
// host) without the server, and reports the status of every product the
// imported entitlements cover.
class ImportService {
public:
    std::list<MorvekSubscription::ProductStatus> import(const std::string& archivePath);

    // Sorts unpacked files into the three groups by the path they got below
    // the unpacking directory; files of no group are left out.
    static void filterFilesToImport(const std::vector<std::filesystem::path>& files,
                                    std::vector<std::filesystem::path>* intermediate,
                                    std::vector<std::filesystem::path>* entitlement,
                                    std::vector<std::filesystem::path>* consumer);

    // The product ids of the valid entitlement certificates among files.
    static std::vector<std::string> extractIds(const std::vector<std::filesystem::path>& files);

    static void log(Logger::MessageType type, const I18n& message);
    static void sysEvent(Logger::MessageType type, const I18n& message);

private:
    // One file as it will be stored: a copy of what the archive holds, never
    // the file the archive made, so no mode, owner or link of the archive
    // comes along.
    struct Planned {
        std::filesystem::path target;
        std::filesystem::path source;
        mode_t mode;
    };

    // Reads and checks every file of a group before anything is stored:
    // key files must hold a private key, all others a certificate. The
    // name of the first file that does not is returned in *refused.
    static std::optional<std::vector<Planned>> plan(const std::vector<std::filesystem::path>& files,
                                                    const std::filesystem::path& base,
                                                    const std::filesystem::path& destDir,
                                                    std::string* refused);

    // Why the consumer group's certificate and key may not be stored, if
    // they may not: either comes without the other, or they do not belong
    // together.
    static std::optional<I18n> checkConsumerPair(const std::vector<std::filesystem::path>& consumer);

    // Stores every planned file, all or nothing; on failure the text says
    // which file could not be written.
    static std::pair<std::string, bool> install(const std::vector<Planned>& files);
};
