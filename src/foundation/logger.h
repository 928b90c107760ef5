#pragma once

#include "foundation/i18n.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// The library's one log sink: a log file, syslog and (in verbose mode)
// standard error. The file, syslog and format settings are copied from the
// configuration once, when the library is loaded.
class Logger {
public:
    enum MessageType : int { Info = 0, Warning = 1, Error = 2, Debug = 3 };

    template <typename... Parts>
    static void print(MessageType type, const Parts&... parts)
    {
        std::vector<std::string> elements;
        logOriginal(elements, parts...);
        printToFile(typeToStr(type), elements);
        printToSyslog(type, joinList(elements));
        if (isVerbose())
            printToStdErr(typeToStr(type) + " " + log(parts...));
    }

    // The standard-error form: translated texts joined by single blanks.
    template <typename... Parts>
    static std::string log(const Parts&... parts)
    {
        std::vector<std::string> texts;
        (texts.push_back(translatedText(parts)), ...);
        return joinList(texts);
    }

    template <typename... Parts>
    static void logOriginal(std::vector<std::string>& out, const Parts&... parts)
    {
        (out.push_back(originalText(parts)), ...);
    }

    static void printToFile(const std::string& type, const std::vector<std::string>& messages);
    static void printToSyslog(MessageType type, const std::string& message);
    static void printToStdErr(const std::string& message);
    static void systemEvent(MessageType type, const std::map<std::string, std::string>& fields);
    static const std::string& typeToStr(MessageType type);
    static std::string joinList(const std::vector<std::string>& list);
    // Verbose output is on when the host turned it on (setVerbose) or a
    // ForcedVerbose lives on the calling thread.
    static bool isVerbose();
    static void setVerbose(bool verbose);

    // Turns standard-error output on for the calling thread while it lives,
    // for the warnings a user must see whatever the host chose. It never
    // touches the host's own setting, so a logVerbose() made meanwhile by
    // another thread stands.
    class ForcedVerbose {
    public:
        ForcedVerbose();
        ~ForcedVerbose();
        ForcedVerbose(const ForcedVerbose&) = delete;
        ForcedVerbose& operator=(const ForcedVerbose&) = delete;
    };

    // Copies the three output settings from the configuration; run once
    // by the library's load-time initialiser.
    static void loadSettings();

    static std::string m_logFilePath;
    static bool m_isSyslog;
    static bool m_isJson;
    static std::atomic<bool> m_isVerbose;

private:
    static std::string originalText(const I18n& m) { return m.original(); }
    static std::string translatedText(const I18n& m) { return m.str(); }
    static std::string originalText(const std::string& s) { return s; }
    static std::string translatedText(const std::string& s) { return s; }
    static std::string originalText(const char* s) { return s ? s : ""; }
    static std::string translatedText(const char* s) { return s ? s : ""; }
    static std::string originalText(const std::filesystem::path& p) { return streamed(p); }
    static std::string translatedText(const std::filesystem::path& p) { return streamed(p); }
    static std::string originalText(const std::error_code& e) { return streamed(e); }
    static std::string translatedText(const std::error_code& e) { return streamed(e); }

    template <typename T>
    static std::string streamed(const T& value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};
