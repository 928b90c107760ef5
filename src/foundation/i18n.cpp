/*
 * Holds each message as written and as translated by dgettext in the library's text domain;
 * fromString sets both to the given text without a lookup.
 */
#include "foundation/i18n.h"

#include <libintl.h>

// A null text yields two empty strings and no lookup.
I18n::I18n(const char* text)
    : m_original(text ? text : "")
    , m_translated(text ? lookup(text) : "")
{
}

I18n::I18n(I18n&& other) noexcept
    : m_original(std::move(other.m_original))
    , m_translated(std::move(other.m_translated))
{
    // The source is cleared, so a moved-from message is reliably empty.
    other.m_original.clear();
    other.m_translated.clear();
}

I18n& I18n::operator=(I18n&& other) noexcept
{
    if (this != &other) {
        m_original = std::move(other.m_original);
        m_translated = std::move(other.m_translated);
        other.m_original.clear();
        other.m_translated.clear();
    }
    return *this;
}

I18n I18n::fromString(const std::string& text)
{
    I18n message;
    message.m_original = text;
    message.m_translated = text;
    return message;
}

const char* I18n::lookup(const char* msgid)
{
    return dgettext(TEXT_DOMAIN, msgid);
}
