#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(I18nTest, UntranslatedMessagesKeepBothTextsEqual)
{
    const I18n plain("Literal {} stays");
    EXPECT_EQ(plain.original(), "Literal {} stays");
    EXPECT_EQ(plain.str(), "Literal {} stays");

    const I18n formatted("Copied file {}", std::string("/a"));
    EXPECT_EQ(formatted.original(), "Copied file /a");
    EXPECT_EQ(formatted.str(), formatted.original());
    EXPECT_STREQ(formatted.c_str(), "Copied file /a");
    EXPECT_STREQ(static_cast<const char*>(formatted), "Copied file /a");
    EXPECT_EQ(static_cast<const std::string&>(formatted), "Copied file /a");

    const I18n raw = I18n::fromString("Copied file {}");
    EXPECT_EQ(raw.original(), "Copied file {}");
    EXPECT_EQ(raw.str(), "Copied file {}");
}

TEST(I18nTest, MovedFromIsEmpty)
{
    I18n source("text {}", std::string("x"));
    I18n target(std::move(source));
    EXPECT_EQ(target.str(), "text x");
    EXPECT_TRUE(source.original().empty());
    EXPECT_TRUE(source.str().empty());

    I18n assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.original(), "text x");
    EXPECT_TRUE(target.str().empty());
}

TEST(I18nTest, MisfittingFormatDoesNotThrow)
{
    EXPECT_NO_THROW({
        const I18n message("Two {} {} fields", std::string("one"));
        EXPECT_EQ(message.original(), "Two {} {} fields");
    });
}

// A German catalogue compiled at test time into the sandbox's fresh
// /usr/share/locale, then the test body runs again with LANGUAGE=de.
void installGermanCatalogue()
{
    const std::string dir = "/usr/share/locale/de/LC_MESSAGES";
    fs::create_directories(dir);
    const std::string po = ms::test::makeTempDir("po") + "/de.po";
    ms::test::writeText(po,
                        "msgid \"\"\nmsgstr \"\"\n"
                        "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                        "msgid \"Copied file {}\"\nmsgstr \"Datei {} kopiert\"\n\n"
                        "msgid \"From {} to {}\"\nmsgstr \"Nach {1} von {0}\"\n\n"
                        "msgid \"Broken {}\"\nmsgstr \"Kaputt {} {}\"\n\n"
                        "msgid \"Plain text\"\nmsgstr \"Einfacher Text\"\n\n"
                        "msgid \"Outer {}\"\nmsgstr \"Aussen {}\"\n");
    std::string output;
    ASSERT_EQ(ms::test::runCommand("msgfmt -o " + dir + "/morvek-subscription.mo " + po, &output), 0)
        << output;
}

// The text domain is bound and the locale set while the library loads, so
// the body runs again in a fresh process with the catalogue in place.
bool rerunInGerman()
{
    installGermanCatalogue();
    ms::test::ChildOptions options;
    options.writeConfig = false;
    options.environment = {"LANGUAGE=de", "LC_ALL=C.UTF-8"};
    return ms::test::rerunInChild(options);
}

TEST(I18nTest, TranslatesThroughTheTextDomain)
{
    if (!ms::test::isChild()) {
        EXPECT_TRUE(rerunInGerman());
        return;
    }
    // The library set the whole locale from the environment at load.
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C.UTF-8");

    const I18n copied("Copied file {}", std::string("/a"));
    EXPECT_EQ(copied.original(), "Copied file /a");
    EXPECT_EQ(copied.str(), "Datei /a kopiert");

    const I18n reordered("From {} to {}", std::string("A"), std::string("B"));
    EXPECT_EQ(reordered.str(), "Nach B von A");

    // A translation whose fields do not fit falls back to the original.
    const I18n broken("Broken {}", std::string("x"));
    EXPECT_EQ(broken.str(), "Broken x");

    const I18n plain("Plain text");
    EXPECT_EQ(plain.original(), "Plain text");
    EXPECT_EQ(plain.str(), "Einfacher Text");

    EXPECT_EQ(I18n::fromString("Plain text").str(), "Plain text");

    const I18n nested("Outer {}", plain);
    EXPECT_EQ(nested.original(), "Outer Plain text");
    EXPECT_EQ(nested.str(), "Aussen Einfacher Text");
}

// Log file and syslog keep the message as written in the code, so that
// logs read the same on every host; standard error shows the translation.
TEST(I18nTest, LoggerWritesUntranslatedToFileAndSyslogTranslatedToStandardError)
{
    if (!ms::test::isChild()) {
        EXPECT_TRUE(rerunInGerman());
        return;
    }
    const std::string log = ms::test::makeTempDir("i18n-log") + "/ms.log";
    Logger::m_logFilePath = log;
    Logger::m_isSyslog = true;
    Logger::setVerbose(true);
    ::testing::internal::CaptureStderr();
    Logger::print(Logger::Warning, I18n("Copied file {}", std::string("/a")), std::string("tail"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    Logger::m_isSyslog = false;
    Logger::setVerbose(false);
    Logger::m_logFilePath.clear();

    EXPECT_EQ(err, "WARNING Datei /a kopiert tail\n");
    const std::string fileText = ms::test::readText(log);
    EXPECT_NE(fileText.find(": WARNING Copied file /a tail\n"), std::string::npos) << fileText;
    EXPECT_EQ(fileText.find("Datei"), std::string::npos) << fileText;
    const std::string syslogLine = ms::test::waitForSyslog("tail");
    EXPECT_NE(syslogLine.find("]: Copied file /a tail"), std::string::npos) << syslogLine;
}

} // namespace
