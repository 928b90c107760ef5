// Everything the library sets up while it is loaded lives in this one file:
// C++ orders dynamic initialisation only within a translation unit, and each
// step below needs the ones before it (the validator table is keyed by the
// configuration's names, the logger reads the configuration file through
// that table, the text domain is bound next, and the changes that a killed
// process left half done are undone last, with the configured directories
// and the logger in place).
#include "foundation/config.h"
#include "foundation/config_validator.h"
#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/durable/staged_recovery.h"
#include "foundation/validators.h"

#include <libintl.h>

#include <clocale>

// 1. The configuration's key names and defaults.
const std::string Config::CONFIG_PATH = "/etc/morvek-subscription/common.yaml";
const std::string Config::SECTION_SERVER = "server";
const std::string Config::SECTION_LOGGING = "logging";
const std::string Config::KEY_PREFIX = "prefix";
const std::string Config::KEY_INSECURE = "insecure";
const std::string Config::KEY_PORT = "port";
const std::string Config::KEY_BASE_URL = "baseurl";
const std::string Config::KEY_LOGGING_FILE = "file";
const std::string Config::KEY_SYSLOG = "syslog";
const std::string Config::KEY_LOG_FORMAT = "format";

const std::string Config::DEFAULT_PREFIX = "/api/integrations/candlepin/gateway";
const bool Config::DEFAULT_INSECURE = false;
const int Config::DEFAULT_PORT = 443;
const std::string Config::DEFAULT_URL = "https://localhost";
const std::string Config::DEFAULT_LOG_FILE;
const bool Config::DEFAULT_SYSLOG = false;
const std::string Config::DEFAULT_LOG_FORMAT = "plain";

const std::string Config::DEFAULT_CUNSUMER_CERT_DIR = "/etc/pki/consumer";
const std::string Config::DEFAULT_ENTITLEMENT_CERT_DIR = "/etc/pki/entitlement";
const std::string Config::DEFAULT_PRODUCT_CERT_DIR = "/usr/share/morvek-subscription/product";
const std::string Config::DEFAULT_SYSTEM_PRODUCT_CERT_DIR =
    "/usr/share/morvek-subscription/product-os";
const std::string Config::DEFAULT_INTERMEDIATE_CERT_DIR = "/etc/pki/intermediate";
const std::string Config::DEFAULT_REPO_CERT_DIR = "/etc/pki/repo";
const std::string Config::DEFAULT_CA_CERT =
    "/usr/share/morvek-subscription/ca/ca-candlepin-root.crt";

// 2. The validator table, keyed by those names.
const ConfigValidator::Table ConfigValidator::s_validatorsMap = {
    {Config::SECTION_SERVER,
     {{Config::KEY_PREFIX, &utils::Validators::prefix},
      {Config::KEY_INSECURE, &utils::Validators::insecure},
      {Config::KEY_PORT, &utils::Validators::port},
      {Config::KEY_BASE_URL, &utils::Validators::baseUrl}}},
    {Config::SECTION_LOGGING,
     {{Config::KEY_LOGGING_FILE, &utils::Validators::file},
      {Config::KEY_SYSLOG, &utils::Validators::syslog},
      {Config::KEY_LOG_FORMAT, &utils::Validators::logFormat}}},
};

// 3. The logger's settings, read from the configuration file.
std::string Logger::m_logFilePath;
bool Logger::m_isSyslog = false;
bool Logger::m_isJson = false;
std::atomic<bool> Logger::m_isVerbose{false};

namespace {
struct LoggerSettings {
    LoggerSettings() { Logger::loadSettings(); }
};
const LoggerSettings s_loggerSettings;
} // namespace

// 4. The locale from the environment and the library's text domain.
I18nInit::I18nInit()
{
    setlocale(LC_ALL, "");
    bindtextdomain(I18n::TEXT_DOMAIN, I18n::LOCALE_DIR);
}

I18nInit I18nInit::s_init;

// 5. Changes of several files together that a process was killed in the
// middle of are undone, before the host program can read half of one. With
// nothing to undo this is a listing of the hidden names in a few
// directories.
namespace {
struct InterruptedChanges {
    InterruptedChanges() { utils::StagedRecovery::recoverLibrary(); }
};
const InterruptedChanges s_interruptedChanges;
} // namespace
