#pragma once

#include "foundation/i18n.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Free helpers shared by the services and stores. None of them throws on
// bad input or a failing file system: failures come back in the result
// (and in the log where said).
namespace utils {

// temp_directory_path() (or "/tmp" when TMPDIR names no directory) joined
// with a fresh random UUID. Nothing is created on disk.
std::filesystem::path genTempPath();

// A new directory at genTempPath(), created with mode 0700 so that private
// keys unpacked or staged there are never readable by others. Logs and
// returns nothing on failure, with the logged message in *failure when
// given. The caller removes it (utils::AtReturn).
std::optional<std::filesystem::path> createTempDir(I18n* failure = nullptr);

// createTempDir at the given path. Whatever already stands there is left
// as it was, and the call fails.
std::optional<std::filesystem::path> createTempDirAt(const std::filesystem::path& path,
                                                     I18n* failure = nullptr);

// Certificates and keys are a few KiB each: these bounds leave ample room
// while a small compressed archive can no longer fill the disk it is
// unpacked on.
inline constexpr std::uintmax_t ARCHIVE_MEMBER_LIMIT = 1024 * 1024;     // 1 MiB per file
inline constexpr std::uintmax_t ARCHIVE_TOTAL_LIMIT = 64 * 1024 * 1024; // 64 MiB in all
// An import archive holds a certificate and a key per entitlement, the
// chain, the identity and their directories. The largest host it is made
// for holds as many entitlements as the status path is measured with;
// 64 MiB in all leave each of them some 13 KiB for its certificate and
// key.
inline constexpr std::uintmax_t ARCHIVE_ENTITLEMENT_CAPACITY = 5000;
// Beside the entitlements: the chain, the consumer's certificate and key,
// their directories and the levels above them that a recipe stores, with
// room to spare.
inline constexpr std::uintmax_t ARCHIVE_OTHER_MEMBERS = 64;
// Far more is no real archive, and each member costs a file and its
// checks, so a small archive of empty members cannot hold the import for
// long.
inline constexpr std::uintmax_t ARCHIVE_COUNT_LIMIT =
    2 * ARCHIVE_ENTITLEMENT_CAPACITY + ARCHIVE_OTHER_MEMBERS; // members in all

// Unpacks every entry of archive below destDir (created when missing).
// Only regular files and directories are accepted; anything else, any name
// that is absolute or has a ".." component, and any archive that exceeds
// one of the bounds above (of size or of members) fails the extraction.
std::pair<I18n, bool> extractArchive(const std::filesystem::path& archive,
                                     const std::filesystem::path& destDir);

// Copies each file into destDir (created when missing), overwriting.
std::pair<std::string, bool> copyFiles(const std::vector<std::filesystem::path>& files,
                                       const std::filesystem::path& destDir);

bool changeOwner(const std::vector<std::string>& files, const std::string& user,
                 const std::string& group);

// Every regular file below dir, at any depth (links followed for the test,
// linked directories not descended).
std::vector<std::filesystem::path> getFiles(const std::filesystem::path& dir);

// {false, {}} when the file cannot be opened; otherwise its lines.
std::pair<bool, std::vector<std::string>> readFile(const std::string& path);

// Each line followed by "\n"; false when opening, writing or closing fails.
bool writeFile(const std::string& path, const std::vector<std::string>& lines);

std::string getHostname();
std::string getPidDir();

// Applies "http[s]://host[:port][/prefix]" to the running configuration
// through its validated setters, each part on its own: a part its setter
// refuses (logged) keeps its old value while the other parts still apply,
// so a rejected base URL keeps the old one and the port and prefix of url
// are still taken; the answer is true all the same. False, with nothing
// changed, only when url has not that form; an empty url changes nothing.
bool parseUrl(const std::string& url);

// "ML<edition> <execution> <version>": the edition or execution word.
std::string getProductEdition(const std::string& productName);
std::string getProductExecution(const std::string& productName);

} // namespace utils
