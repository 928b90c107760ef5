#include "foundation/utils.h"

#include "foundation/dir_entries.h"
#include "foundation/logger.h"
#include "foundation/regex.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace utils {

namespace {

// getpwnam/getgrnam share static buffers between threads; the _r forms
// do not.
std::optional<uid_t> lookupUser(const std::string& user)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> lookupGroup(const std::string& group)
{
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* found = nullptr;
    while (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return std::nullopt;
    return found->gr_gid;
}

std::string productNamePart(const std::string& productName, std::size_t group)
{
    // Product names come from certificates, so they are matched with boost.
    // Compiled once: a const pattern may be shared between threads.
    static const boost::regex name(R"(^ML(\w+)\s+(\w+)\s+(\S+)$)", boost::regex::ECMAScript);
    boost::smatch match;
    if (!regex::fullMatch(productName, match, name))
        return {};
    return match[group].str();
}

} // namespace

fs::path genTempPath()
{
    // The throwing form of temp_directory_path() would escape every caller
    // when TMPDIR names something that is not a directory.
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    return base / boost::uuids::to_string(boost::uuids::random_generator()());
}

std::optional<fs::path> createTempDir(I18n* failure)
{
    fs::path path;
    try {
        path = genTempPath();
    } catch (const std::exception& e) {
        const I18n message("Cannot create temporary directory: {}", std::string(e.what()));
        Logger::print(Logger::Error, message);
        if (failure != nullptr)
            *failure = message;
        return std::nullopt;
    }
    return createTempDirAt(path, failure);
}

std::optional<fs::path> createTempDirAt(const fs::path& path, I18n* failure)
{
    // mkdir fails on anything already there, so a planted link or directory
    // is never reused, and whatever it was stays: only the directory made
    // here is ever removed again. chmod undoes a umask that took the
    // owner's bits.
    const bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made || chmod(path.c_str(), 0700) != 0) {
        const std::string reason = std::strerror(errno);
        const I18n message("Cannot create temporary directory {}: {}", path.string(), reason);
        Logger::print(Logger::Error, message);
        if (failure != nullptr)
            *failure = message;
        if (made)
            rmdir(path.c_str());
        return std::nullopt;
    }
    return path;
}

std::pair<std::string, bool> copyFiles(const std::vector<fs::path>& files, const fs::path& destDir)
{
    std::error_code error;
    if (!utils::entryExists(destDir, error) && !fs::create_directories(destDir, error) && error)
        return {I18n("Cannot create directory {}: {}", destDir.string(), error.message()).str(), false};

    for (const auto& file : files) {
        fs::copy(file, destDir, fs::copy_options::overwrite_existing, error);
        if (error)
            return {error.message(), false};
        Logger::print(Logger::Info, I18n("Copied file {}", (destDir / file.filename()).string()));
    }
    return {I18n("Files copied successful").str(), true};
}

bool changeOwner(const std::vector<std::string>& files, const std::string& user, const std::string& group)
{
    if (files.empty()) {
        Logger::print(Logger::Error, I18n("The file list is empty"));
        return false;
    }
    const auto uid = lookupUser(user);
    if (!uid) {
        Logger::print(Logger::Error, I18n("User not found: {}", user));
        return false;
    }
    const auto gid = lookupGroup(group);
    if (!gid) {
        Logger::print(Logger::Error, I18n("Group not found: {}", group));
        return false;
    }
    for (const auto& file : files) {
        std::error_code error;
        if (!utils::entryExists(file, error)) {
            Logger::print(Logger::Error, I18n("File not exists: {}", file));
            return false;
        }
        if (chown(file.c_str(), *uid, *gid) != 0) {
            Logger::print(Logger::Error, I18n("'chown' failed"));
            return false;
        }
        Logger::print(Logger::Info, I18n("Owner of file {} changed to {}:{}", file, user, group));
    }
    return true;
}

std::vector<fs::path> getFiles(const fs::path& dir)
{
    std::vector<fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, error);
    const fs::recursive_directory_iterator end;
    while (!error && it != end) {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files.push_back(it->path());
        it.increment(error);
    }
    if (error)
        Logger::print(Logger::Error, I18n("Cannot list directory {}: {}", dir.string(), error.message()));
    return files;
}

std::pair<bool, std::vector<std::string>> readFile(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open())
        return {false, {}};
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(file, line))
        lines.push_back(line);
    // A read that failed (a directory opens, but cannot be read) is no
    // file of no lines.
    if (file.bad())
        return {false, {}};
    return {true, lines};
}

bool writeFile(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open())
        return false;
    for (const auto& line : lines) {
        file << line << "\n";
        file.flush();
    }
    // A full disk or an I/O error shows only in the stream state, and an
    // error of the last buffered write only when the file is closed.
    const bool written = !file.fail();
    file.close();
    if (!written || file.fail()) {
        Logger::print(Logger::Error, I18n("Cannot write file {}", path));
        return false;
    }
    return true;
}

std::string getHostname()
{
    const long max = sysconf(_SC_HOST_NAME_MAX);
    if (max < 0) {
        Logger::print(Logger::Error, I18n("Error getting maximum hostname length"));
        return "hostname";
    }
    std::vector<char> buffer(static_cast<std::size_t>(max) + 1, '\0');
    if (gethostname(buffer.data(), static_cast<std::size_t>(max)) != 0) {
        Logger::print(Logger::Error, I18n("Error getting host name"));
        return "hostname";
    }
    return buffer.data();
}

std::string getPidDir()
{
    return std::to_string(getpid());
}

std::string getProductEdition(const std::string& productName)
{
    return productNamePart(productName, 1);
}

std::string getProductExecution(const std::string& productName)
{
    return productNamePart(productName, 2);
}

} // namespace utils
