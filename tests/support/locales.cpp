/*
 * Returns a directory holding the requested compiled locales. That is the shared one named by
 * MS_TEST_LOCALE_DIR when every requested locale is already there; otherwise it is a temporary
 * directory made once per process, where each missing locale is compiled with localedef.
 */
#include "support/locales.h"

#include "support/process.h"
#include "support/sandbox.h"

#include <cstdlib>
#include <filesystem>

namespace ms::test {
namespace {

// localedef writes LC_CTYPE among the last parts of a compiled locale.
bool isCompiled(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    // Both files must be regular files; a check that fails with an error counts as not compiled.
    return std::filesystem::is_regular_file(dir + "/" + name + "/LC_CTYPE", ec)
           && std::filesystem::is_regular_file(dir + "/" + name + "/LC_MESSAGES/SYS_LC_MESSAGES", ec);
}

bool allCompiled(const std::string& dir, const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (!isCompiled(dir, name))
            return false;
    return true;
}

} // namespace

std::string compiledLocales(const std::vector<std::string>& names, std::string* error)
{
    if (const char* shared = std::getenv("MS_TEST_LOCALE_DIR"); shared && *shared && allCompiled(shared, names))
        return shared;

    // Kept across calls, so later calls compile only the locales still missing.
    static std::string own;
    if (own.empty())
        own = makeTempDir("locales");
    for (const auto& name : names) {
        if (isCompiled(own, name))
            continue;
        // "de_DE.UTF-8": the source "de_DE", the charmap "UTF-8".
        const auto dot = name.find('.');
        const auto result = runProcess({"localedef", "-i", name.substr(0, dot), "-f",
                                        dot == std::string::npos ? "UTF-8" : name.substr(dot + 1),
                                        own + "/" + name});
        // A zero exit status is not enough on its own; the compiled files must also be present.
        if (result.status != 0 || !isCompiled(own, name)) {
            if (error)
                *error = result.output;
            return {};
        }
    }
    return own;
}

} // namespace ms::test
