#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

// The process-wide configuration: the YAML file as a tree with typed,
// validated reads and writes of its keys, plus the certificate locations of
// the host, which are not keys of the file.
class Config {
public:
    static const std::string CONFIG_PATH;

    static const std::string SECTION_SERVER;
    static const std::string SECTION_LOGGING;
    static const std::string KEY_PREFIX;
    static const std::string KEY_INSECURE;
    static const std::string KEY_PORT;
    static const std::string KEY_BASE_URL;
    static const std::string KEY_LOGGING_FILE;
    static const std::string KEY_SYSLOG;
    static const std::string KEY_LOG_FORMAT;

    static const std::string DEFAULT_PREFIX;
    static const bool DEFAULT_INSECURE;
    static const int DEFAULT_PORT;
    static const std::string DEFAULT_URL;
    static const std::string DEFAULT_LOG_FILE;
    static const bool DEFAULT_SYSLOG;
    static const std::string DEFAULT_LOG_FORMAT;

    static const std::string DEFAULT_CUNSUMER_CERT_DIR;
    static const std::string DEFAULT_ENTITLEMENT_CERT_DIR;
    static const std::string DEFAULT_PRODUCT_CERT_DIR;
    static const std::string DEFAULT_SYSTEM_PRODUCT_CERT_DIR;
    static const std::string DEFAULT_INTERMEDIATE_CERT_DIR;
    static const std::string DEFAULT_REPO_CERT_DIR;
    static const std::string DEFAULT_CA_CERT;

    explicit Config(const std::string& path = CONFIG_PATH);

    void setPath(const std::string& path);

    std::string consumerCertDir() const { return m_consumerCertDir; }
    std::string entitlementCertDir() const { return m_entitlementCertDir; }
    std::string productCertDir() const { return m_productCertDir; }
    std::string systemProductCertDir() const { return m_systemProductCertDir; }
    std::string intermediateCertDir() const { return m_intermediateCertDir; }
    std::string repoCertDir() const { return m_repoCertDir; }
    std::string getCaCert() const { return m_caCert; }

    bool setConsumerCertDir(const std::string& dir);
    bool setEntitlementCertDir(const std::string& dir);
    bool setProductCertDir(const std::string& dir);
    bool setSystemProductCertDir(const std::string& dir);
    bool setIntermediateCertDir(const std::string& dir);
    bool setRepoCertDir(const std::string& dir);
    bool setCaCert(const std::string& path);

    std::optional<YAML::Node> getValueNode(const std::string& section, const std::string& key) const;

    template <typename T>
    T getOrDefault(const std::string& section, const std::string& key, const T& defaultValue) const;

    std::string prefix() const;
    std::string baseUrl() const;
    std::string logFile() const;
    std::string logFormat() const;
    bool insecure() const;
    bool syslog() const;
    int port() const;
    bool logJson() const;

    bool setValue(const std::string& section, const std::string& key, const YAML::Node& value);
    bool setPrefix(const std::string& prefix);
    bool setBaseUrl(const std::string& url);
    bool setLogFile(const std::string& file);
    bool setLogFormat(const std::string& format);
    bool setInsecure(bool insecure);
    bool setSyslog(bool syslog);
    bool setPort(int port);

    bool isValid(std::map<std::pair<std::string, std::string>, std::string>* errors) const;
    bool save(std::string* error) const;

    // The text a validator judges: the scalar as read, "null" for an empty
    // value, nothing for a list or a map.
    static std::optional<std::string> nodeText(const YAML::Node& node);

private:
    void setDefaultLocations();
    static std::optional<YAML::Node> readTree(const std::string& path);
    YAML::Node treeToSave() const;

    std::string m_consumerCertDir;
    std::string m_entitlementCertDir;
    std::string m_productCertDir;
    std::string m_systemProductCertDir;
    std::string m_intermediateCertDir;
    std::string m_repoCertDir;
    std::string m_caCert;
    YAML::Node m_root;
    // The keys set since the file was read or last saved: what a save
    // writes over the file as it then is.
    mutable std::set<std::pair<std::string, std::string>> m_changed;
    std::string m_path;
    bool m_isParsed = true;
};
