#include "foundation/config.h"

#include "foundation/durable/backup_file.h"
#include "foundation/durable/change_lock.h"
#include "foundation/config_validator.h"
#include "foundation/dir_entries.h"
#include "foundation/durable/file_writer.h"
#include "foundation/logger.h"
#include "foundation/regular_file.h"
#include "foundation/root.h"
#include "foundation/validators.h"

#include <fmt/chrono.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// Far more than any configuration holds; a larger file is none.
constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

// The map with the entry of key holding value (appended when missing), all
// other entries the same nodes. Built anew rather than assigned through: an
// entry read from the file may be an alias of another, which an assignment
// would change as well.
YAML::Node withEntry(const YAML::Node& map, const std::string& key, const YAML::Node& value)
{
    YAML::Node result(YAML::NodeType::Map);
    bool replaced = false;
    if (map.IsDefined() && map.IsMap()) {
        for (const auto& entry : map) {
            const bool match = !replaced && entry.first.IsScalar() && entry.first.Scalar() == key;
            result.force_insert(entry.first, match ? value : entry.second);
            replaced = replaced || match;
        }
    }
    if (!replaced)
        result.force_insert(key, value);
    return result;
}
} // namespace

Config::Config(const std::string& path)
    : m_root(YAML::NodeType::Map)
{
    setPath(path);
}

void Config::setPath(const std::string& path)
{
    m_path = path;
    m_changed.clear();
    std::error_code error;
    if (utils::entryExists(path, error, false)) {
        if (auto tree = readTree(path)) {
            m_root = *tree;
        } else {
            m_root = YAML::Node(YAML::NodeType::Map);
            m_isParsed = false;
        }
    }
    setDefaultLocations();
}

// Read through one descriptor that does not wait, and only when it is a
// regular file: a FIFO at the path must not block the host program, at load
// least of all.
std::optional<YAML::Node> Config::readTree(const std::string& path)
{
    try {
        const auto text = utils::readRegularFile(path, utils::Links::Followed, MAX_FILE_SIZE);
        if (!text)
            return std::nullopt;
        return YAML::Load(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Another process (a daemon and a tool, say) may have saved the file since
// this one read it: its keys stay, and only the keys set here replace
// theirs. A file that is gone or cannot be read as a map of sections gets
// this process's tree whole, as it always did.
YAML::Node Config::treeToSave() const
{
    std::optional<YAML::Node> current = readTree(m_path);
    if (!current || !current->IsMap())
        return m_root;
    try {
        YAML::Node tree = YAML::Clone(*current);
        for (const auto& [section, key] : m_changed) {
            const YAML::Node value = m_root[section][key];
            if (!value.IsDefined())
                continue;
            const YAML::Node& view = tree; // reads without adding entries
            tree.reset(withEntry(view, section, withEntry(view[section], key, YAML::Clone(value))));
        }
        return tree;
    } catch (const std::exception&) {
        return m_root;
    }
}

void Config::setDefaultLocations()
{
    m_consumerCertDir = DEFAULT_CUNSUMER_CERT_DIR;
    m_entitlementCertDir = DEFAULT_ENTITLEMENT_CERT_DIR;
    m_productCertDir = DEFAULT_PRODUCT_CERT_DIR;
    m_systemProductCertDir = DEFAULT_SYSTEM_PRODUCT_CERT_DIR;
    m_intermediateCertDir = DEFAULT_INTERMEDIATE_CERT_DIR;
    m_repoCertDir = DEFAULT_REPO_CERT_DIR;
    m_caCert = DEFAULT_CA_CERT;
}

bool Config::setConsumerCertDir(const std::string& dir) { m_consumerCertDir = dir; return true; }
bool Config::setEntitlementCertDir(const std::string& dir) { m_entitlementCertDir = dir; return true; }
bool Config::setProductCertDir(const std::string& dir) { m_productCertDir = dir; return true; }
bool Config::setSystemProductCertDir(const std::string& dir) { m_systemProductCertDir = dir; return true; }
bool Config::setIntermediateCertDir(const std::string& dir) { m_intermediateCertDir = dir; return true; }
bool Config::setRepoCertDir(const std::string& dir) { m_repoCertDir = dir; return true; }
bool Config::setCaCert(const std::string& path) { m_caCert = path; return true; }

std::optional<std::string> Config::nodeText(const YAML::Node& node)
{
    try {
        if (node.IsNull())
            return std::string("null");
        if (node.IsScalar())
            return node.Scalar();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<YAML::Node> Config::getValueNode(const std::string& section, const std::string& key) const
{
    try {
        // Lookups go through a const node: indexing a non-const one would
        // insert the missing entries into the tree.
        const YAML::Node& root = m_root;
        if (!root.IsMap())
            return std::nullopt;
        const YAML::Node sectionNode = root[section];
        if (!sectionNode || !sectionNode.IsMap())
            return std::nullopt;
        const YAML::Node value = sectionNode[key];
        if (!value)
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

template <typename T>
T convert(const std::string& text);

template <>
std::string convert<std::string>(const std::string& text)
{
    return text;
}

template <>
bool convert<bool>(const std::string& text)
{
    return text == "true" || text == "True" || text == "1";
}

template <>
int convert<int>(const std::string& text)
{
    return utils::strTo<int>(text).value_or(0);
}

} // namespace

template <typename T>
T Config::getOrDefault(const std::string& section, const std::string& key, const T& defaultValue) const
{
    const auto node = getValueNode(section, key);
    if (!node)
        return defaultValue;
    const ConfigValidator validator(section, key);
    if (!validator.isValid()) {
        Logger::print(Logger::Error, I18n("Unknown option {}.{}", section, key));
        return defaultValue;
    }
    const auto text = nodeText(*node);
    if (text && validator(*text))
        return convert<T>(*text);
    Logger::print(Logger::Error, I18n("{}.{} has invalid value. Return default", section, key));
    return defaultValue;
}

template std::string Config::getOrDefault<std::string>(const std::string&, const std::string&,
                                                       const std::string&) const;
template bool Config::getOrDefault<bool>(const std::string&, const std::string&, const bool&) const;
template int Config::getOrDefault<int>(const std::string&, const std::string&, const int&) const;

std::string Config::prefix() const { return getOrDefault(SECTION_SERVER, KEY_PREFIX, DEFAULT_PREFIX); }
std::string Config::baseUrl() const { return getOrDefault(SECTION_SERVER, KEY_BASE_URL, DEFAULT_URL); }
std::string Config::logFile() const { return getOrDefault(SECTION_LOGGING, KEY_LOGGING_FILE, DEFAULT_LOG_FILE); }
std::string Config::logFormat() const { return getOrDefault(SECTION_LOGGING, KEY_LOG_FORMAT, DEFAULT_LOG_FORMAT); }
bool Config::insecure() const { return getOrDefault(SECTION_SERVER, KEY_INSECURE, DEFAULT_INSECURE); }
bool Config::syslog() const { return getOrDefault(SECTION_LOGGING, KEY_SYSLOG, DEFAULT_SYSLOG); }
int Config::port() const { return getOrDefault(SECTION_SERVER, KEY_PORT, DEFAULT_PORT); }
bool Config::logJson() const { return logFormat() == "json"; }

bool Config::setValue(const std::string& section, const std::string& key, const YAML::Node& value)
{
    const ConfigValidator validator(section, key);
    if (!validator.isValid()) {
        Logger::print(Logger::Error, I18n("Unknown option {}.{}", section, key));
        return false;
    }
    const auto text = nodeText(value);
    if (!text || !validator(*text)) {
        Logger::print(Logger::Error,
                      I18n("Invalid value \"{}\" for {}.{}", text.value_or(""), section, key));
        return false;
    }
    try {
        // A top level or section that is a plain text cannot take keys:
        // it is replaced by a map rather than aborting the write.
        const YAML::Node& root = m_root;
        m_root.reset(withEntry(root, section, withEntry(root.IsMap() ? root[section] : YAML::Node(), key, value)));
        m_changed.emplace(section, key);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Cannot set {}.{}", section, key), std::string(e.what()));
        return false;
    }
    return true;
}

bool Config::setPrefix(const std::string& prefix) { return setValue(SECTION_SERVER, KEY_PREFIX, YAML::Node(prefix)); }
bool Config::setBaseUrl(const std::string& url) { return setValue(SECTION_SERVER, KEY_BASE_URL, YAML::Node(url)); }
bool Config::setLogFile(const std::string& file) { return setValue(SECTION_LOGGING, KEY_LOGGING_FILE, YAML::Node(file)); }
bool Config::setLogFormat(const std::string& format) { return setValue(SECTION_LOGGING, KEY_LOG_FORMAT, YAML::Node(format)); }
bool Config::setInsecure(bool insecure) { return setValue(SECTION_SERVER, KEY_INSECURE, YAML::Node(insecure ? "true" : "false")); }
bool Config::setSyslog(bool syslog) { return setValue(SECTION_LOGGING, KEY_SYSLOG, YAML::Node(syslog ? "true" : "false")); }
bool Config::setPort(int port) { return setValue(SECTION_SERVER, KEY_PORT, YAML::Node(std::to_string(port))); }

bool Config::isValid(std::map<std::pair<std::string, std::string>, std::string>* errors) const
{
    if (errors)
        errors->clear();
    if (!m_isParsed) {
        Logger::print(Logger::Warning, I18n("Invalid yaml config file"));
        return false;
    }
    bool result = true;
    try {
        if (!m_root.IsMap())
            return true;
        for (const auto& sectionEntry : m_root) {
            const auto section = nodeText(sectionEntry.first).value_or("");
            if (!sectionEntry.second.IsMap())
                continue;
            for (const auto& keyEntry : sectionEntry.second) {
                const auto key = nodeText(keyEntry.first).value_or("");
                const auto text = nodeText(keyEntry.second);
                const ConfigValidator validator(section, key);
                if (!validator.isValid())
                    Logger::print(Logger::Warning, I18n("Unknown option {}.{}", section, key));
                else if (!text || !validator(*text))
                    Logger::print(Logger::Warning, I18n("{}.{} has an invalid value", section, key));
                else
                    continue;
                result = false;
                if (errors)
                    (*errors)[{section, key}] = text ? *text : YAML::Dump(keyEntry.second);
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return result;
}

namespace {

// Aliases can make a tree that contains itself or whose walk is
// exponentially long; such a tree counts as not the same.
constexpr unsigned MAX_TREE_DEPTH = 256;
constexpr std::size_t MAX_TREE_STEPS = 1 << 20;

// Same shape and same texts, which is all the configuration reads.
bool sameTree(const YAML::Node& a, const YAML::Node& b, unsigned depth, std::size_t& steps)
{
    if (depth > MAX_TREE_DEPTH || steps == 0)
        return false;
    --steps;
    if (a.Type() != b.Type())
        return false;
    switch (a.Type()) {
    case YAML::NodeType::Scalar:
        return a.Scalar() == b.Scalar();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
        if (a.size() != b.size())
            return false;
        for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
            if (a.IsMap() ? !sameTree(left->first, right->first, depth + 1, steps) ||
                                !sameTree(left->second, right->second, depth + 1, steps)
                          : !sameTree(*left, *right, depth + 1, steps))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace

bool Config::save(std::string* error) const
{
    I18n message;
    if (!utils::isRoot(message)) {
        if (error)
            *error = message.str();
        Logger::print(Logger::Error, message);
        return false;
    }

    // Under the change lock, as every change of the library's files: the
    // recovery at a later load then removes the hidden file of a save that
    // was killed part-way, and never one another process is still writing;
    // and the file read below stays as it is until this save replaces it.
    const utils::ChangeLock lock;
    if (!lock) {
        if (error)
            *error = I18n("Cannot save config file").str();
        Logger::print(Logger::Error, I18n("Cannot save config to {}", m_path), lock.failure().str());
        return false;
    }
    const YAML::Node tree = treeToSave();

    // A writer that stopped part-way leaves a truncated text: installing it
    // would replace a working configuration with a broken one.
    // The writer also replaces bytes that are not UTF-8 wherever it quotes
    // a value, so the text is read back and must hold every value as it was.
    std::string content;
    std::string emitError;
    try {
        YAML::Emitter emitter;
        emitter << tree;
        if (!emitter.good())
            emitError = emitter.GetLastError();
        else if (std::size_t steps = MAX_TREE_STEPS; !sameTree(tree, YAML::Load(emitter.c_str()), 0, steps))
            emitError = "a value cannot be written unchanged";
        // With the line end the write adds below, the file must stay within
        // what a load reads, or every later load would take the defaults.
        else if (emitter.size() + 1 > MAX_FILE_SIZE)
            emitError = "the file would be too large to be read back";
        else
            content = emitter.c_str();
    } catch (const std::exception& e) {
        emitError = e.what();
    }
    if (!emitError.empty()) {
        if (error)
            *error = I18n("Cannot save config file").str();
        Logger::print(Logger::Error, I18n("Cannot save config to {}: {}", m_path, emitError));
        return false;
    }
    if (!content.empty() && content.back() != '\n')
        content += '\n';

    // The user must see these two warnings whatever the host chose; the
    // guard ends the forced output on every way out.
    std::optional<Logger::ForcedVerbose> forcedVerbose;
    forcedVerbose.emplace();
    Logger::print(Logger::Warning, I18n("Comments in config file are disappearing on saving"));

    // The new file is complete on disk before anything else happens, so a
    // failed write never costs the configuration.
    const auto staged = utils::stageFile(m_path, content, 0644);
    if (!staged) {
        forcedVerbose.reset();
        if (error)
            *error = I18n("Cannot save config file").str();
        Logger::print(Logger::Error, I18n("Cannot save config to {}", m_path));
        return false;
    }

    // The old file is linked aside rather than moved, so the path holds a
    // whole configuration at every moment, and under a name nobody holds
    // yet, so an earlier backup of the same second is never lost. Without
    // its backup the old file is not replaced.
    const std::string backupName = fmt::format("{}.{:%Y-%m-%d-%H:%M:%S}", m_path,
                                               fmt::localtime(std::time(nullptr)));
    const auto backup = utils::backUpFile(m_path, backupName);
    if (!backup && errno != ENOENT) {
        const std::string reason = std::strerror(errno);
        ::unlink(staged->c_str());
        forcedVerbose.reset();
        if (error)
            *error = I18n("Cannot save config file").str();
        Logger::print(Logger::Error, I18n("Cannot save config to {}", m_path), reason);
        return false;
    }

    if (!utils::commitFile(*staged, m_path)) {
        // The old file never left its path: the backup would only be a
        // second copy of it.
        const std::string reason = std::strerror(errno);
        if (backup)
            ::unlink(backup->c_str());
        forcedVerbose.reset();
        if (error)
            *error = I18n("Cannot save config file").str();
        Logger::print(Logger::Error, I18n("Cannot save config to {}", m_path), reason);
        return false;
    }
    // The file holds these keys now; a later save writes only keys set
    // after this one.
    m_changed.clear();
    if (backup)
        Logger::print(Logger::Warning, I18n("Old config saved to {}", backup->string()));
    return true;
}
