// The shared library exports its two function families, their records and
// the virtualisation detector, and nothing else: every other symbol is an
// internal detail that a host program must not be able to bind to.
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Symbols the linker itself defines in every shared object.
const std::set<std::string> LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"};

// The version node of the linker version script; every exported symbol
// carries it as its default version.
const std::string VERSION_NODE = "MORVEK_SUBSCRIPTION_0";

struct DynamicSymbols {
    std::set<std::string> names;       // without their version
    std::set<std::string> unversioned; // exported without the version node
    bool hasVersionNode = false;
};

DynamicSymbols exportedSymbols(const std::string& nmOutput)
{
    DynamicSymbols symbols;
    const std::string suffix = "@@" + VERSION_NODE;
    std::istringstream in(nmOutput);
    for (std::string line; std::getline(in, line);) {
        // "<address> <type> <demangled name>[@@<version>]", the name may
        // contain blanks.
        std::istringstream fields(line);
        std::string address, type;
        if (!(fields >> address >> type))
            continue;
        std::string name;
        std::getline(fields >> std::ws, name);
        if (name == VERSION_NODE && type == "A") {
            symbols.hasVersionNode = true;
            continue;
        }
        if (name.empty() || LINKER_SYMBOLS.count(name))
            continue;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            name.erase(name.size() - suffix.size());
        else
            symbols.unversioned.insert(name);
        symbols.names.insert(name);
    }
    return symbols;
}

std::set<std::string> allowList(const std::string& path)
{
    std::set<std::string> symbols;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        symbols.insert(line);
    }
    return symbols;
}

std::string listOf(const std::set<std::string>& symbols)
{
    std::string text;
    for (const std::string& symbol : symbols)
        text += "  " + symbol + "\n";
    return text;
}

TEST(ApiExports, DynamicSymbolTableMatchesTheAllowList)
{
    std::string output;
    ASSERT_EQ(ms::test::runCommand(std::string("nm -DC --defined-only '") + MS_LIBRARY_FILE + "'",
                                   &output),
              0)
        << output;
    const DynamicSymbols symbols = exportedSymbols(output);
    const std::set<std::string>& exported = symbols.names;
    EXPECT_TRUE(symbols.hasVersionNode) << "no version node " << VERSION_NODE << " in:\n" << output;
    EXPECT_TRUE(symbols.unversioned.empty()) << "exported without " << VERSION_NODE << ":\n"
                                             << listOf(symbols.unversioned);
    const std::set<std::string> allowed = allowList(MS_EXPORT_ALLOW_LIST);
    ASSERT_FALSE(allowed.empty());

    std::set<std::string> unexpected, missing;
    for (const std::string& symbol : exported)
        if (!allowed.count(symbol))
            unexpected.insert(symbol);
    for (const std::string& symbol : allowed)
        if (!exported.count(symbol))
            missing.insert(symbol);
    EXPECT_TRUE(unexpected.empty()) << "exported but not allowed:\n" << listOf(unexpected);
    EXPECT_TRUE(missing.empty()) << "allowed but not exported:\n" << listOf(missing);
}

} // namespace
