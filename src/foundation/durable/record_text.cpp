/*
 * Turns a StagedRecord into its on-disk text and back, checking every field while reading.
 * serialize() writes the format tag, the owner, the directory lists and then each target followed
 * by its own fields, ending with "end". parse() splits the text at each NUL, takes the first field
 * as the format tag and hands each later field to a Reader, which fills the record in the order
 * the fields arrive. Names in a record must be plain names and directories must be absolute and
 * normal, so nothing read from a record can point outside the directories it lists.
 */
#include "foundation/durable/record_text.h"

#include "foundation/durable/leftover_name.h"
#include "foundation/utils.h"

#include <limits.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace fs = std::filesystem;

namespace utils {
namespace {

// The format serialize() writes; FIRST_FORMAT records are only read.
constexpr const char* FORMAT = "2";
constexpr const char* FIRST_FORMAT = "1";
// "key=" and the NUL around a value.
constexpr std::size_t FIELD = 16;
// Directories a record may name (dir and made fields together): a set
// writes into a few of the library's directories.
constexpr std::size_t MAX_DIRECTORIES = 64;
// More targets than any set of the library writes: one per member of the
// largest archive an import may unpack, and a few more.
constexpr std::size_t MAX_ENTRIES = ARCHIVE_COUNT_LIMIT + 16;
// One target's fields: three names, the size, the digest and two inodes.
constexpr std::size_t ENTRY_SIZE = 3 * (NAME_MAX + FIELD) + 4 * (FIELD + 64);

// Refuses empty text, so "size=" or a bare ":" never passes as a number; maxDigits also keeps the
// later stoul/stoull calls within range for the 7- and 19-digit fields.
bool allDigits(std::string_view text, std::size_t maxDigits)
{
    return !text.empty() && text.size() <= maxDigits &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Lowercase hexadecimal only, 64 characters: a SHA-256 digest written with uppercase letters is
// refused.
bool isDigest(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

// A single path component: "a/b", "." and ".." are refused, as is anything longer than NAME_MAX.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

// Absolute and already in normal form, so "/a/../b" (which normalizes to "/b") is refused.
bool isDirectory(const std::string& text)
{
    const fs::path path(text);
    return text.size() < PATH_MAX && path.is_absolute() && path.lexically_normal() == path;
}

// Builds a record from its fields, in the order they were written.
class Reader {
public:
    // firstFormat is fixed by the format field and selects applyFirst for every key but "owner".
    Reader(StagedRecord& record, bool firstFormat) : m_record(record), m_firstFormat(firstFormat) {}

    bool apply(const std::string& key, const std::string& value)
    {
        // "owner" is read the same way in both formats.
        if (key == "owner")
            return owner(value);
        if (m_firstFormat)
            return applyFirst(key, value);
        // Only before the first target, because each target names its directory by its index into
        // dirs.
        if (key == "dir")
            return m_record.entries.empty() && directory(value, m_record.dirs);
        if (key == "made")
            return directory(value, m_record.madeDirs);
        if (key == "target")
            return target(value);
        // Every remaining key describes the last target read, so one that comes before any target
        // is refused.
        if (m_record.entries.empty())
            return false;
        StagedRecord::Entry& entry = m_record.entries.back();
        // A repeated key for the same target overwrites the earlier value.
        if (key == "staged")
            return isPlainName(value) && (entry.staged = value, true);
        // An empty backup stands for a target that did not exist before.
        if (key == "backup")
            return (value.empty() || isPlainName(value)) && (entry.backup = value, true);
        if (key == "size") {
            // At most 19 digits always fits an unsigned long long, so stoull cannot throw here.
            if (!allDigits(value, 19))
                return false;
            fingerprint().size = std::stoull(value);
            // A size of 0 looks the same as no size in the fingerprint, so m_sized records that
            // the field was actually present.
            m_sized.back() = true;
            return true;
        }
        if (key == "sha256")
            return isDigest(value) && (fingerprint().sha256 = value, true);
        if (key == "inode")
            return inode(value, entry.device, entry.inode);
        if (key == "old")
            return inode(value, entry.backupDevice, entry.backupInode);
        return false;
    }

    // Every target complete.
    bool complete() const
    {
        // The owner field is required; without it owner stays at a value this check refuses.
        if (m_record.owner <= 0)
            return false;
        for (std::size_t i = 0; i < m_record.entries.size(); ++i) {
            const auto& entry = m_record.entries[i];
            if (entry.staged.empty())
                return false;
            // Format 2 also needs each target's digest and size; first-format records never
            // carried them.
            if (!m_firstFormat && (!entry.fingerprint || entry.fingerprint->sha256.empty() || !m_sized[i]))
                return false;
        }
        return true;
    }

private:
    bool owner(const std::string& value)
    {
        // Leading zeros and 0 itself are refused; seven digits cover MAX_PID, and e.g. "4194305"
        // is refused for exceeding it.
        if (!allDigits(value, 7) || value[0] == '0' || std::stoul(value) > LeftoverName::MAX_PID)
            return false;
        m_record.owner = static_cast<pid_t>(std::stoul(value));
        return true;
    }

    bool directory(const std::string& value, std::vector<fs::path>& into)
    {
        // dirs and madeDirs count together against MAX_DIRECTORIES.
        if (!isDirectory(value) || m_record.dirs.size() + m_record.madeDirs.size() >= MAX_DIRECTORIES)
            return false;
        into.emplace_back(value);
        return true;
    }

    bool target(const std::string& value)
    {
        const auto slash = value.find('/');
        // The index before the slash has at most three digits; e.g. "1/cert.pem" with two dirs
        // listed gives dir 1 and target "cert.pem".
        if (slash == std::string::npos || !allDigits(std::string_view(value).substr(0, slash), 3) ||
            m_record.entries.size() >= MAX_ENTRIES)
            return false;
        const std::size_t dir = std::stoul(value.substr(0, slash));
        const std::string name = value.substr(slash + 1);
        if (dir >= m_record.dirs.size() || !isPlainName(name))
            return false;
        StagedRecord::Entry entry;
        entry.dir = dir;
        entry.target = name;
        m_record.entries.push_back(std::move(entry));
        // m_sized grows alongside entries, so complete() can index both by the same position.
        m_sized.push_back(false);
        return true;
    }

    Fingerprint& fingerprint()
    {
        auto& entry = m_record.entries.back();
        if (!entry.fingerprint)
            entry.fingerprint.emplace();
        return *entry.fingerprint;
    }

    // Writes device and number only once both parse, so a refused value leaves the entry
    // unchanged.
    static bool inode(const std::string& value, dev_t& device, ino_t& number)
    {
        const auto colon = value.find(':');
        if (colon == std::string::npos || !allDigits(std::string_view(value).substr(0, colon), 20) ||
            !allDigits(std::string_view(value).substr(colon + 1), 20))
            return false;
        // Twenty digits can exceed an unsigned long long, so stoull may throw out_of_range; that
        // is turned into a refusal.
        try {
            device = static_cast<dev_t>(std::stoull(value.substr(0, colon)));
            number = static_cast<ino_t>(std::stoull(value.substr(colon + 1)));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // The first format: whole paths, the made directories as "dir".
    bool applyFirst(const std::string& key, const std::string& value)
    {
        // In the first format "dir" listed the made directories.
        if (key == "dir")
            return directory(value, m_record.madeDirs);
        if (key == "target") {
            const fs::path path(value);
            if (!isDirectory(value) || !isPlainName(path.filename().string()) || m_record.entries.size() >= MAX_ENTRIES)
                return false;
            const bool known = std::find(m_record.dirs.begin(), m_record.dirs.end(), path.parent_path()) !=
                               m_record.dirs.end();
            // A parent already in dirs adds no directory, so the limit is checked only for a new
            // one.
            if (!known && m_record.dirs.size() + m_record.madeDirs.size() >= MAX_DIRECTORIES)
                return false;
            StagedRecord::Entry entry;
            entry.dir = m_record.addDirectory(path.parent_path());
            entry.target = path.filename().string();
            m_record.entries.push_back(std::move(entry));
            m_sized.push_back(false);
            return true;
        }
        if (m_record.entries.empty())
            return false;
        StagedRecord::Entry& entry = m_record.entries.back();
        if (key == "staged" || key == "backup") {
            // An empty backup is accepted and leaves entry.backup empty.
            if (key == "backup" && value.empty())
                return true;
            const fs::path path(value);
            // Beside its target, as every version made them.
            if (!isDirectory(value) || path.parent_path() != m_record.dirs[entry.dir] ||
                !isPlainName(path.filename().string()))
                return false;
            (key == "staged" ? entry.staged : entry.backup) = path.filename().string();
            return true;
        }
        // size, sha256 and old are unknown in the first format and refused like any other stray
        // key.
        if (key == "inode")
            return inode(value, entry.device, entry.inode);
        return false;
    }

    StagedRecord& m_record;
    bool m_firstFormat;
    std::vector<bool> m_sized;
};

} // namespace

std::size_t RecordText::maxSize()
{
    // 4096 bytes of room for the format, owner and end fields, plus the most every directory and
    // every target can take.
    return 4096 + MAX_DIRECTORIES * (PATH_MAX + FIELD) + MAX_ENTRIES * ENTRY_SIZE;
}

std::string RecordText::serialize(const StagedRecord& record)
{
    std::string text;
    const auto field = [&text](const char* key, const std::string& value) {
        text.append(key).append("=").append(value).push_back('\0');
    };
    // The field order is the one Reader requires: the format first, the directories before any
    // target, and each target's fields after it.
    field("format", FORMAT);
    field("owner", std::to_string(record.owner));
    for (const auto& dir : record.dirs)
        field("dir", dir.string());
    for (const auto& dir : record.madeDirs)
        field("made", dir.string());
    for (const auto& entry : record.entries) {
        field("target", std::to_string(entry.dir) + "/" + entry.target);
        field("staged", entry.staged);
        field("backup", entry.backup);
        // A target without a fingerprint is written with size 0 and an empty digest.
        field("size", std::to_string(entry.fingerprint ? entry.fingerprint->size : 0));
        field("sha256", entry.fingerprint ? entry.fingerprint->sha256 : std::string());
        field("inode", std::to_string(entry.device) + ":" + std::to_string(entry.inode));
        field("old", std::to_string(entry.backupDevice) + ":" + std::to_string(entry.backupInode));
    }
    text.append("end").push_back('\0');
    return text;
}

// why must not be null when the text is refused. The record is filled as fields are read, so after
// CutShort or Refused it may hold part of the text.
RecordText::Parse RecordText::parse(const std::string& text, StagedRecord& record, I18n* why)
{
    const auto refuse = [why](I18n reason) {
        *why = std::move(reason);
        return Parse::Refused;
    };
    std::optional<Reader> reader;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\0', start);
        // Whatever follows the last NUL is a field cut short.
        if (end == std::string::npos)
            return Parse::CutShort;
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        if (field == "end") {
            // "end" must be the last bytes of the text and must follow a format field; e.g.
            // "format=2\0owner=42\0end\0" is Complete with no targets.
            if (!reader || start != text.size() || !reader->complete())
                return refuse(I18n("it cannot be parsed"));
            return Parse::Complete;
        }
        const auto equals = field.find('=');
        if (equals == std::string::npos)
            return refuse(I18n("it cannot be parsed"));
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        // The first field must be the format; anything else before it is refused.
        if (!reader) {
            if (key != "format")
                return refuse(I18n("it cannot be parsed"));
            if (value != FORMAT && value != FIRST_FORMAT)
                return refuse(I18n("it is a record of another format ({})", value));
            reader.emplace(record, value == FIRST_FORMAT);
            continue;
        }
        if (!reader->apply(key, value))
            return refuse(I18n("it cannot be parsed"));
    }
}

} // namespace utils
