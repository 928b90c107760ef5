#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

// A user-facing message: the text as written in the code and its translation
// from the library's text domain, both formatted with the same arguments.
class I18n {
public:
    static constexpr const char* TEXT_DOMAIN = "morvek-subscription";
    static constexpr const char* LOCALE_DIR = "/usr/share/locale";

    I18n() = default;
    I18n(const char* text);

    template <typename... Args>
    I18n(const char* format, const Args&... args)
        : m_original(formatSafe(format, originalArg(args)...))
    {
        m_translated = formatTranslated(format, m_original, translatedArg(args)...);
    }

    I18n(const I18n&) = default;
    I18n& operator=(const I18n&) = default;
    I18n(I18n&& other) noexcept;
    I18n& operator=(I18n&& other) noexcept;

    static I18n fromString(const std::string& text);

    const std::string& original() const { return m_original; }
    const std::string& str() const { return m_translated; }
    const char* c_str() const { return m_translated.c_str(); }
    operator const char*() const { return c_str(); }
    operator const std::string&() const { return str(); }

private:
    static const std::string& originalArg(const I18n& m) { return m.original(); }
    static const std::string& translatedArg(const I18n& m) { return m.str(); }
    template <typename T>
    static const T& originalArg(const T& v) { return v; }
    template <typename T>
    static const T& translatedArg(const T& v) { return v; }

    static const char* lookup(const char* msgid);

    // The message id comes from our own code, so a misfit there is a bug we
    // still must not throw across the library boundary: keep the raw text.
    template <typename... Args>
    static std::string formatSafe(const char* format, const Args&... args)
    {
        try {
            return fmt::vformat(format, fmt::make_format_args(args...));
        } catch (const std::exception&) {
            return format;
        }
    }

    // A catalogue's translation whose placeholders do not fit the arguments
    // falls back to the untranslated text instead of throwing.
    template <typename... Args>
    static std::string formatTranslated(const char* format, const std::string& fallback,
                                        const Args&... args)
    {
        const char* translated = lookup(format);
        try {
            return fmt::vformat(translated, fmt::make_format_args(args...));
        } catch (const std::exception&) {
        }
        if (translated != format) {
            try {
                return fmt::vformat(format, fmt::make_format_args(args...));
            } catch (const std::exception&) {
            }
        }
        return fallback;
    }

    std::string m_original;
    std::string m_translated;
};

// Sets the process locale from the environment and binds the text domain.
class I18nInit {
public:
    I18nInit();
    static I18nInit s_init;
};
