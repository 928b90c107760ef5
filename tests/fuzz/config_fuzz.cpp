// The configuration file and its validators with outside text. A value
// the validators accept must come back unchanged from a save and a
// reload, and a save that fails must leave the file as it was.
#include "fuzz_support.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/parse.h"
#include "foundation/root.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

const std::pair<const std::string*, const std::string*> KEYS[] = {
    {&Config::SECTION_SERVER, &Config::KEY_PREFIX},       {&Config::SECTION_SERVER, &Config::KEY_BASE_URL},
    {&Config::SECTION_SERVER, &Config::KEY_PORT},         {&Config::SECTION_SERVER, &Config::KEY_INSECURE},
    {&Config::SECTION_LOGGING, &Config::KEY_LOGGING_FILE}, {&Config::SECTION_LOGGING, &Config::KEY_SYSLOG},
    {&Config::SECTION_LOGGING, &Config::KEY_LOG_FORMAT},
};

auto values(const Config& config)
{
    return std::make_tuple(config.prefix(), config.baseUrl(), config.port(), config.insecure(), config.logFile(),
                           config.syslog(), config.logFormat());
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool parses(const std::string& text)
{
    try {
        YAML::Load(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Saves, then checks the file against what the configuration held. A file
// that did not parse is replaced by design, so only its values count.
void saveAndReload(const Config& config, const std::string& path, const std::string& input)
{
    const std::string before = readFile(path);
    std::string error;
    if (!config.save(&error)) {
        ms::fuzz::check(readFile(path) == before, "a failed save keeps the old file", input);
        return;
    }
    const Config reloaded(path);
    ms::fuzz::check(values(reloaded) == values(config), "saved values read back unchanged", input);
    if (parses(before))
        ms::fuzz::check(reloaded.isValid(nullptr) == config.isValid(nullptr), "validity survives a save", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Logger::m_logFilePath.clear();
    Logger::m_isSyslog = false;
    Logger::setVerbose(false);
    utils::setIsRoot([] { return true; });
    ms::fuzz::clearScratchDir();
    const std::string input = ms::fuzz::text(data, size);
    const std::string path = ms::fuzz::scratchDir() + "/common.yaml";

    if (input[0] & 1) {
        // Setters: each line is a key number and a value.
        writeFile(path, "server:\n  port: 8443\n");
        Config config(path);
        for (const auto& line : parse::split(input.substr(1), '\n')) {
            if (line.empty())
                continue;
            const auto& key = KEYS[static_cast<unsigned char>(line[0]) % std::size(KEYS)];
            config.setValue(*key.first, *key.second, YAML::Node(line.substr(1)));
        }
        saveAndReload(config, path, input);
        return 0;
    }

    // A whole file.
    writeFile(path, input.substr(1));
    Config config(path);
    std::map<std::pair<std::string, std::string>, std::string> errors;
    config.isValid(&errors);
    values(config);
    config.setPort(9443);
    saveAndReload(config, path, input);
    return 0;
}
