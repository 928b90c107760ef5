#pragma once

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/durable/staged_file_set.h"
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
    // What an import has staged so far, and the consumer certificate and
    // key among it, in the bytes that were checked and staged.
    struct Staged {
        utils::StagedFileSet files;
        std::vector<std::filesystem::path> targets;
        std::optional<std::string> consumerCert;
        std::optional<std::string> consumerKey;
    };

    enum class Staging { Done, Refused, NotWritten };

    // Reads, checks and stages each file of a group into destDir: key files
    // must hold a private key, all others a certificate. Each file is read
    // once, and what was checked is what is staged, with the mode chosen by
    // what it holds; no mode, owner or link of the archive comes along.
    // Refused: *detail names the first file that is not what its name says.
    // NotWritten: *detail says which file could not be staged.
    static Staging stageGroup(const std::vector<std::filesystem::path>& files, const std::filesystem::path& base,
                              const std::filesystem::path& destDir, Staged& staged, std::string* detail);

    // Why the consumer certificate and key may not be stored, if they may
    // not: either comes without the other, or they do not belong together.
    static std::optional<I18n> checkConsumerPair(const Staged& staged);

    // Renames everything staged into place, all or nothing; on failure the
    // text says which file could not be written.
    static std::pair<std::string, bool> install(Staged& staged);
};
