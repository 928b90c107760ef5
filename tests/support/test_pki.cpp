#include "support/test_pki.h"

#include "support/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace ms::test {
namespace {

std::string g_dir;
pid_t g_owner = 0;

void removeOwnDir()
{
    // Only the process that made the directory removes it.
    if (!g_dir.empty() && getpid() == g_owner) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}

// "--name=value" in one argument, so a value that starts with '-' is not
// taken for an option.
std::string opt(const char* name, const std::string& value)
{
    return std::string(name) + "=" + value;
}

void addIf(std::vector<std::string>& args, const char* option, const std::string& value)
{
    if (!value.empty())
        args.push_back(opt(option, value));
}

void addIf(std::vector<std::string>& args, const char* option,
           const std::optional<std::string>& value)
{
    if (value)
        args.push_back(opt(option, *value));
}

void addValidity(std::vector<std::string>& args, const Validity& v)
{
    addIf(args, "--start", v.start);
    addIf(args, "--end", v.end);
}

bool runWithDir(std::vector<std::string> args)
{
    const std::string dir = pkiDir();
    if (dir.empty())
        return false;
    args.insert(args.begin() + 1, dir);
    std::string errors;
    const bool ok = runTestPki(args, &errors);
    if (!ok)
        std::cerr << "testpki failed: " << errors << std::endl;
    return ok;
}

// Everything "testpki.py init" makes; the script writes each file
// atomically, so a file that exists is complete.
bool isComplete(const std::string& dir)
{
    for (const char* name : {"ca.crt", "ca.key", "intermediate.crt", "intermediate.key", "server.crt",
                             "server.key", "client.crt", "client.key"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir + "/" + name, ec))
            return false;
    }
    return true;
}

std::string inDir(const char* name)
{
    const std::string dir = pkiDir();
    return dir.empty() ? std::string() : dir + "/" + name;
}

} // namespace

std::string testPkiScript()
{
    return std::string(MS_TEST_SOURCE_DIR) + "/support/testpki.py";
}

bool runTestPki(const std::vector<std::string>& args, std::string* errors)
{
    std::vector<std::string> argv{MS_TEST_PYTHON, testPkiScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = runProcess(argv);
    if (errors)
        *errors += result.output;
    return result.status == 0;
}

std::string pkiDir()
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (!g_dir.empty())
        return g_dir;

    // The usual case under CTest: a fixture made the PKI once for the run.
    if (const char* env = std::getenv("MS_TEST_PKI_DIR"); env && *env && isComplete(env)) {
        g_dir = env;
        return g_dir;
    }

    std::string dir;
    bool own = false;
    if (const char* env = std::getenv("MS_TEST_PKI_DIR"); env && *env) {
        dir = env;
    } else {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec)
            base = "/tmp";
        std::string tmpl = (base / "ms-testpki-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::cerr << "testpki: mkdtemp: " << std::strerror(errno) << std::endl;
            return {};
        }
        chmod(tmpl.c_str(), 0755); // tests that drop root still read the certificates
        dir = tmpl;
        own = true;
    }
    std::string errors;
    if (!runTestPki({"init", dir}, &errors)) {
        std::cerr << "testpki init failed: " << errors << std::endl;
        if (own) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        return {};
    }
    g_dir = dir;
    if (own) {
        g_owner = getpid();
        setenv("MS_TEST_PKI_DIR", dir.c_str(), 1);
        std::atexit(removeOwnDir);
    }
    return g_dir;
}

std::string caCertFile() { return inDir("ca.crt"); }
std::string caKeyFile() { return inDir("ca.key"); }
std::string intermediateCertFile() { return inDir("intermediate.crt"); }
std::string intermediateKeyFile() { return inDir("intermediate.key"); }
std::string serverCertFile() { return inDir("server.crt"); }
std::string serverKeyFile() { return inDir("server.key"); }
std::string clientCertFile() { return inDir("client.crt"); }
std::string clientKeyFile() { return inDir("client.key"); }

bool makeConsumerCert(const std::string& uuid, const std::string& owner,
                      const std::string& certFile, const std::string& keyFile,
                      const Validity& validity, const std::string& issuer)
{
    std::vector<std::string> args{"consumer", opt("--uuid", uuid), opt("--owner", owner),
                                  opt("--out-cert", certFile), opt("--out-key", keyFile)};
    addValidity(args, validity);
    addIf(args, "--issuer", issuer);
    return runWithDir(args);
}

bool makeEntitlementCert(const std::string& id, const std::string& owner,
                         const std::string& serialHex, const std::string& certFile,
                         const std::string& keyFile, const EntitlementOptions& options)
{
    std::vector<std::string> args{"entitlement",
                                  opt("--id", id),
                                  opt("--owner", owner),
                                  opt("--serial", serialHex),
                                  opt("--out-cert", certFile),
                                  opt("--out-key", keyFile)};
    addValidity(args, options.validity);
    if (options.product) {
        const auto& p = *options.product;
        args.push_back(opt("--product", p.id + ":" + p.name + ":" + p.version + ":" + p.arch));
    }
    addIf(args, "--grade", options.grade);
    addIf(args, "--string-type", options.stringType);
    for (const auto& raw : options.rawExtensions)
        args.push_back(opt("--raw-ext", raw));
    addIf(args, "--issuer", options.issuer);
    addIf(args, "--key-type", options.keyType);
    return runWithDir(args);
}

bool makeEntitlementCerts(const std::string& dir, int count, const std::vector<ProductInfo>& products,
                          const EntitlementBatch& batch)
{
    std::vector<std::string> args{"entitlements",
                                  opt("--out-dir", dir),
                                  opt("--count", std::to_string(count)),
                                  opt("--owner", batch.owner),
                                  opt("--serial-base", std::to_string(batch.serialBase))};
    for (const auto& p : products)
        args.push_back(opt("--product", p.id + ":" + p.name + ":" + p.version + ":" + p.arch));
    addValidity(args, batch.validity);
    if (!batch.keys)
        args.push_back("--no-keys");
    addIf(args, "--key-type", batch.keyType);
    return runWithDir(args);
}

bool makeProductCert(const std::string& id, const std::string& name, const std::string& version,
                     const std::string& arch, const std::string& certFile,
                     const ProductOptions& options)
{
    std::vector<std::string> args{"product",
                                  opt("--id", id),
                                  opt("--name", name),
                                  opt("--version", version),
                                  opt("--arch", arch),
                                  opt("--out-cert", certFile)};
    addIf(args, "--grade", options.grade);
    addIf(args, "--execution", options.execution);
    addIf(args, "--edition", options.edition);
    addIf(args, "--out-key", options.keyFile);
    addValidity(args, options.validity);
    addIf(args, "--serial", options.serialHex);
    addIf(args, "--string-type", options.stringType);
    for (const auto& raw : options.rawExtensions)
        args.push_back(opt("--raw-ext", raw));
    addIf(args, "--issuer", options.issuer);
    addIf(args, "--key-type", options.keyType);
    return runWithDir(args);
}

bool makeIntermediateCert(const std::string& name, const std::string& certFile,
                          const std::string& keyFile, const Validity& validity,
                          const std::string& issuer)
{
    std::vector<std::string> args{"intermediate", opt("--name", name),
                                  opt("--out-cert", certFile), opt("--out-key", keyFile)};
    addValidity(args, validity);
    addIf(args, "--issuer", issuer);
    return runWithDir(args);
}

bool makeServerCert(const std::string& certFile, const std::string& keyFile,
                    const std::vector<std::string>& subjectAltNames, const Validity& validity,
                    const std::string& issuer, bool chain)
{
    std::vector<std::string> args{"server", opt("--out-cert", certFile),
                                  opt("--out-key", keyFile)};
    for (const auto& san : subjectAltNames)
        args.push_back(opt("--san", san));
    addValidity(args, validity);
    addIf(args, "--issuer", issuer);
    if (!chain)
        args.push_back("--no-chain");
    return runWithDir(args);
}

} // namespace ms::test
