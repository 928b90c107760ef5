#include "foundation/logger.h"

#include "foundation/config.h"
#include "foundation/dir_entries.h"
#include "foundation/at_return.h"
#include "foundation/singleton.h"
#include "foundation/standard_stream.h"

#include <cpprest/json.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Outside text must not be able to start a new log line or forge a field,
// so control characters and quotes are written as escapes.
std::string escapeControl(const std::string& text, bool escapeQuote)
{
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (c == '\\' && escapeQuote) {
            out += "\\\\";
        } else if (c == '\'' && escapeQuote) {
            out += "\\'";
        } else if (c < 0x20 || c == 0x7f) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", c); break;
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ctimeStamp(std::time_t seconds)
{
    // ctime's English day and month names, not strftime's: the library sets
    // the process locale from the environment, and log lines must not change
    // their form with it.
    char buffer[64] = {};
    if (!ctime_r(&seconds, buffer))
        return std::to_string(seconds);
    std::string stamp(buffer);
    if (!stamp.empty() && stamp.back() == '\n')
        stamp.pop_back();
    return stamp;
}

int priorityOf(Logger::MessageType type)
{
    switch (type) {
    case Logger::Info: return LOG_INFO;
    case Logger::Warning: return LOG_WARNING;
    case Logger::Error: return LOG_ERR;
    default: return LOG_DEBUG;
    }
}

const char* const SYSLOG_IDENT = "morvek-subscription";
const char* const SYSLOG_SOCKET = "/dev/log";

// The header the C library's syslog writes ("<PRI>Mmm dd hh:mm:ss
// IDENT[PID]: "), with its English month names whatever the locale.
std::string syslogHeader(int priority)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return fmt::format("<{}>{}[{}]: ", LOG_USER | priority, SYSLOG_IDENT, ::getpid());
    return fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: ", LOG_USER | priority, MONTHS[local.tm_mon % 12],
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, SYSLOG_IDENT, ::getpid());
}

// One line to the system log socket, as the C library would send it, but
// on a socket of our own: openlog and closelog would replace the host
// program's own identity and facility for all its later messages.
bool sendToSyslogSocket(int priority, const std::string& message)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SYSLOG_SOCKET, sizeof(address.sun_path) - 1);
    std::string line = syslogHeader(priority) + message;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const utils::AtReturn closeSocket([fd] { ::close(fd); });
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // A stream socket at the path refuses datagrams; try it as one.
            if (errno == EPROTOTYPE)
                continue;
            return false;
        }
        // Over a stream the C library ends each message with a NUL.
        if (type == SOCK_STREAM)
            line.push_back('\0');
        return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    }
    return false;
}

} // namespace

void Logger::loadSettings()
{
    Config* config = Singleton<Config>::instance();
    m_logFilePath = config->logFile();
    m_isSyslog = config->syslog();
    m_isJson = config->logJson();
}

const std::string& Logger::typeToStr(MessageType type)
{
    static const std::unordered_map<int, std::string> names = {
        {Info, "INFO"}, {Warning, "WARNING"}, {Error, "ERROR"}, {Debug, "DEBUG"}};
    static const std::string none;
    const auto it = names.find(type);
    return it == names.end() ? none : it->second;
}

std::string Logger::joinList(const std::vector<std::string>& list)
{
    std::string joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            joined += ' ';
        joined += list[i];
    }
    return joined;
}

namespace {
thread_local int t_forcedVerbose = 0;
} // namespace

bool Logger::isVerbose()
{
    return m_isVerbose.load() || t_forcedVerbose > 0;
}

void Logger::setVerbose(bool verbose)
{
    m_isVerbose.store(verbose);
}

Logger::ForcedVerbose::ForcedVerbose()
{
    ++t_forcedVerbose;
}

Logger::ForcedVerbose::~ForcedVerbose()
{
    --t_forcedVerbose;
}

void Logger::printToFile(const std::string& type, const std::vector<std::string>& messages)
{
    if (m_logFilePath.empty())
        return;
    try {
        const fs::path path(m_logFilePath);
        std::error_code error;
        const fs::path parent = path.parent_path();
        if (!parent.empty() && !utils::entryExists(parent, error))
            return;

        // Not waiting, and only a regular file: a FIFO at the path must not
        // hold the host program (nor its loading, which may log).
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            utils::writeStandard(std::cerr, I18n("Can`t open log file").str() + '\n');
            return;
        }
        const utils::AtReturn closeFile([fd] { ::close(fd); });
        std::ostringstream out;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        if (m_isJson) {
            auto line = web::json::value::object();
            auto array = web::json::value::array(messages.size());
            for (size_t i = 0; i < messages.size(); ++i)
                array[i] = web::json::value::string(messages[i]);
            line["messages"] = array;
            line["time"] = web::json::value::number(static_cast<int64_t>(seconds));
            line["type"] = web::json::value::string(type);
            out << line.serialize() << '\n';
        } else {
            std::vector<std::string> escaped;
            escaped.reserve(messages.size());
            for (const auto& m : messages)
                escaped.push_back(escapeControl(m, false));
            out << ctimeStamp(static_cast<std::time_t>(seconds)) << ": " << type << ' '
                << joinList(escaped) << '\n';
        }
        const std::string line = out.str();
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            done += static_cast<std::size_t>(wrote);
        }
    } catch (const std::exception&) {
        // Logging never fails its caller.
    }
}

void Logger::printToSyslog(MessageType type, const std::string& message)
{
    if (!m_isSyslog)
        return;
    const std::string text = escapeControl(message, false);
    if (sendToSyslogSocket(priorityOf(type), text))
        return;
    openlog(SYSLOG_IDENT, LOG_PID | LOG_NDELAY, LOG_USER);
    syslog(priorityOf(type), "%s", text.c_str());
    closelog();
}

void Logger::printToStdErr(const std::string& message)
{
    utils::writeStandard(std::cerr, fmt::format("{}\n", escapeControl(message, false)));
}

void Logger::systemEvent(MessageType type, const std::map<std::string, std::string>& fields)
{
    std::string line = "type=SUBSCRIPTION";
    for (const auto& [key, value] : fields)
        line += " " + escapeControl(key, true) + "='" + escapeControl(value, true) + "'";
    printToSyslog(type, line);
}
