// A small command-line front end with one command for each exported
// function of the library, showing how each result is read. Commands that
// change the host need root privileges.
//
//   example-tool [-v] COMMAND [ARGUMENTS...]     (no command: the list)
#include <morvek-subscription/interface_candidates.h>
#include <morvek-subscription/morvek_subscription.h>
#include <morvek-subscription/repository.h>
#include <morvek-subscription/virt_detector.h>

#include <iostream>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Details = std::map<std::string, std::string>;

// A detail that the operation may or may not have filled in.
std::string detail(const Details& details, const std::string& key)
{
    // Returns an empty string when the key is absent, so callers cannot tell a missing detail from
    // one that is present but empty.
    const auto found = details.find(key);
    return found == details.end() ? std::string() : found->second;
}

// --- MorvekSubscription: registration ------------------------------------

int registerHost(const std::string& user, const std::string& password,
                 const std::string& organization)
{
    // An empty server URL keeps the server of the configuration file; an
    // empty organization takes the user's only one, or asks on the terminal
    // when the user belongs to several.
    const MorvekSubscription::ClientStatus status =
        MorvekSubscription::registerClient(user, password, "", organization, false);
    // Any code other than Registered counts as failure and gives exit status 1, with the library's
    // message on standard error.
    if (status.code != MorvekSubscription::ClientStatus::Registered) {
        std::cerr << "Not registered: " << status.message << '\n';
        return 1;
    }
    // With no "uuid" detail this prints an empty consumer id rather than failing.
    std::cout << "Registered as consumer " << detail(status.details, "uuid") << '\n';
    return 0;
}

// Exit status 0 covers every code except Error, so unregistering a host that was never registered
// also succeeds; the library's message goes to standard output.
int unregisterHost()
{
    const MorvekSubscription::ClientStatus status = MorvekSubscription::unregisterClient("");
    // NotRegistered is the outcome of a successful unregistration, and the
    // answer for a host that was not registered in the first place.
    if (status.code == MorvekSubscription::ClientStatus::Error) {
        std::cerr << status.message << '\n';
        return 1;
    }
    std::cout << status.message << '\n';
    return 0;
}

// --- MorvekSubscription: pools and entitlements --------------------------

int listPools()
{
    // Asks pools(true), unlike the status example's pools(false), and prints every key of the map
    // as a pool.
    const std::map<std::string, std::list<MorvekSubscription::ProductStatus>> pools =
        MorvekSubscription::pools(true);
    // An entry under the empty key carries the failure; its first record's message is printed as
    // the reason and nothing else is listed.
    const auto failure = pools.find("");
    if (failure != pools.end()) {
        std::cerr << failure->second.front().message << '\n';
        return 1;
    }
    // std::map walks the pools in ascending string order of their ids, so "10" is printed before
    // "9".
    for (const auto& [poolId, products] : pools) {
        std::cout << "Pool " << poolId << '\n';
        // A missing "consumed" or "quantity" detail prints as an empty field, for example " of 5
        // used".
        for (const MorvekSubscription::ProductStatus& product : products)
            std::cout << "  " << product.id << ' ' << product.name << ": "
                      << detail(product.details, "consumed") << " of "
                      << detail(product.details, "quantity") << " used, " << product.message
                      << '\n';
    }
    return 0;
}

int attachPool(const std::string& poolId)
{
    // Only the Attached code counts as success; any other code prints the message on standard
    // error and returns 1.
    const MorvekSubscription::AttachStatus status = MorvekSubscription::attach(poolId);
    if (status.code != MorvekSubscription::AttachStatus::Attached) {
        std::cerr << status.message << '\n';
        return 1;
    }
    std::cout << status.message << '\n';
    // Lists each product id the attached pool provides, one per line.
    for (const std::string& productId : status.productIds)
        std::cout << "  provides product " << productId << '\n';
    // Attached, but not every certificate arrived; the next attach fetches
    // the missing ones.
    const std::string downloading = detail(status.details, "downloading");
    // A partial download is only a warning: the exit status stays 0.
    if (!downloading.empty())
        std::cerr << "warning: " << downloading << '\n';
    return 0;
}

// Prints the overall message, then one line per product attach.
int autoAttach()
{
    // The exit status comes from the aggregate code alone; failed per-product attaches are printed
    // but do not change it.
    const MorvekSubscription::AutoAttachStatus status = MorvekSubscription::autoAttach();
    std::cout << status.message << '\n';
    // One record per installed product, in the order of the installed products.
    for (const MorvekSubscription::AttachStatus& attach : status.attaches)
        std::cout << (attach.code == MorvekSubscription::AttachStatus::Attached ? "  attached: "
                                                                               : "  failed: ")
                  << attach.message << '\n';
    // Only Success gives exit status 0; every other aggregate code gives 1.
    return status.code == MorvekSubscription::AutoAttachStatus::Success ? 0 : 1;
}

// Removes the entitlement whose certificate carries the given serial.
int removeEntitlement(const std::string& serial)
{
    // The serial as the certificate carries it: 40 upper-case hexadecimal
    // digits, as productStatus() reports it.
    const MorvekSubscription::ProductStatus status = MorvekSubscription::remove(serial);
    // NotEntitled is the success code here, since the product is no longer entitled once its
    // certificate is gone; any other code is a failure.
    if (status.code != MorvekSubscription::ProductStatus::NotEntitled) {
        std::cerr << status.message << '\n';
        return 1;
    }
    // Prints the success message followed by the name from the returned record.
    std::cout << status.message << ": " << status.name << '\n';
    return 0;
}

// Removes the entitlement that holds the given pool instead of naming its serial.
int removeByPool(const std::string& poolId)
{
    // Same result convention as remove(): NotEntitled means the removal succeeded.
    const MorvekSubscription::ProductStatus status = InterfaceCandidates::removeByPool(poolId);
    if (status.code != MorvekSubscription::ProductStatus::NotEntitled) {
        std::cerr << status.message << '\n';
        return 1;
    }
    std::cout << status.message << ": " << status.name << '\n';
    return 0;
}

// --- MorvekSubscription: import and export -------------------------------

int importArchive(const std::string& archivePath)
{
    // Imports the entitlement certificates of the given archive.
    const std::list<MorvekSubscription::ProductStatus> products =
        MorvekSubscription::import(archivePath);
    // A failed import is one record with the code Error.
    if (products.size() == 1 && products.front().code == MorvekSubscription::ProductStatus::Error) {
        // Only a lone Error record is treated as failure.
        std::cerr << products.front().message << '\n';
        return 1;
    }
    // Error records among several results are printed like the rest and the exit status stays 0;
    // an empty list prints nothing and also returns 0.
    for (const MorvekSubscription::ProductStatus& product : products)
        std::cout << product.id << ' ' << product.name << ": " << product.message << '\n';
    return 0;
}

// Writes an archive of the chosen installed products to the path.
int exportProducts(const std::string& path, const std::set<std::string>& productIds)
{
    // An empty set exports every installed product. The reason of a failure
    // goes to the log only.
    if (!MorvekSubscription::exportData(path, productIds)) {
        // Prints only the path, since the library gives no reason here.
        std::cerr << "Cannot write " << path << '\n';
        return 1;
    }
    return 0;
}

// --- InterfaceCandidates: host and server --------------------------------

int clearHost()
{
    // Removes the host's files locally, without a request to the server.
    const InterfaceCandidates::ServiceStatus status = InterfaceCandidates::clear();
    (status.code == 0 ? std::cout : std::cerr) << status.message << '\n';
    // The service code is passed straight through as the process exit status, so a nonzero code is
    // the exit status.
    return status.code;
}

int healthCheck()
{
    // Asks the server for its status.
    const InterfaceCandidates::ServiceStatus status = InterfaceCandidates::healthCheck();
    // Any nonzero code is a failure; on success each detail is printed as "key: value", in key
    // order.
    if (status.code != 0) {
        std::cerr << status.message << '\n';
        return 1;
    }
    for (const auto& [key, value] : status.details)
        std::cout << key << ": " << value << '\n';
    return 0;
}

// --- InterfaceCandidates: configuration ----------------------------------

using ConfigCommand = InterfaceCandidates::ConfigStatus::Command;

// Prints one option's value.
int configGet(const std::string& section, const std::string& key)
{
    // Get reads a single option named by the section and key pair; the value argument stays empty
    // because nothing is written.
    const InterfaceCandidates::ConfigStatus status =
        InterfaceCandidates::config(ConfigCommand::Get, {section, key}, "");
    // A nonzero code means the option could not be read; its message goes to standard error.
    if (status.code != 0) {
        std::cerr << status.message << '\n';
        return 1;
    }
    std::cout << status.value << '\n';
    return 0;
}

// Sets one option, then saves the file.
int configSet(const std::string& section, const std::string& key, const std::string& value)
{
    // Set changes the running process only; Save writes the file.
    InterfaceCandidates::ConfigStatus status =
        InterfaceCandidates::config(ConfigCommand::Set, {section, key}, value);
    // Save is attempted only after a successful Set, and it overwrites status, so a Save failure's
    // message is the one reported.
    if (status.code == 0)
        status = InterfaceCandidates::config(ConfigCommand::Save, {}, "");
    if (status.code != 0) {
        std::cerr << status.message << '\n';
        return 1;
    }
    return 0;
}

// Prints every option as "section.key = value".
int configList()
{
    // Lists every option.
    const InterfaceCandidates::ConfigStatus status =
        InterfaceCandidates::config(ConfigCommand::List, {}, "");
    // Options are printed even when the code is nonzero, and that code becomes the exit status.
    for (const auto& [option, value] : status.options)
        std::cout << option.first << '.' << option.second << " = " << value << '\n';
    return status.code;
}

// Prints the overall verdict, then one line per entry found.
int configValidate()
{
    // Validates the configuration file.
    const InterfaceCandidates::ConfigStatus status =
        InterfaceCandidates::config(ConfigCommand::Validate, {}, "");
    std::cout << status.message << '\n';
    // The entries of the file that are unknown or hold an invalid value.
    for (const auto& [option, value] : status.options)
        std::cout << "  " << option.first << '.' << option.second << ": " << value << '\n';
    // The exit status is the validation code itself.
    return status.code;
}

// --- InterfaceCandidates: repositories -----------------------------------

void printRepos(const std::map<std::string, InterfaceCandidates::Repos::Status::Info>& repos)
{
    // Prints each entry as "name: uri suite (state)".
    for (const auto& [name, info] : repos) {
        // The enable field has three states: 1 enabled, 0 disabled, and any other value means the
        // entry is absent from the sources file.
        const char* state = info.enable == 1   ? "enabled"
                            : info.enable == 0 ? "disabled"
                                               : "not in the sources file";
        std::cout << name << ": " << info.uri << ' ' << info.suite << " (" << state << ")\n";
    }
}

// Lists the repositories of the chosen kind.
int listRepos(InterfaceCandidates::Repos::RepoListTypes type)
{
    // The list kind comes from listType(), so an unknown name lists the available repositories.
    const InterfaceCandidates::Repos::Status status = InterfaceCandidates::reposStatus(type);
    // A nonzero code prints only the message and returns 1.
    if (status.code != 0) {
        std::cerr << status.message << '\n';
        return 1;
    }
    printRepos(status.repos);
    return 0;
}

// Enables or disables one repository by name.
int switchRepo(const std::string& name, bool enable)
{
    // The message goes to standard output on code 0 and to standard error otherwise; the code
    // itself is the exit status.
    const InterfaceCandidates::Repos::Status status = InterfaceCandidates::reposCommand(
        name, enable ? InterfaceCandidates::Repos::Command::Enable
                     : InterfaceCandidates::Repos::Command::Disable);
    (status.code == 0 ? std::cout : std::cerr) << status.message << '\n';
    return status.code;
}

int fetchRepoCertificates()
{
    // Prints nothing on success; only a failure's message is shown.
    const InterfaceCandidates::Repos::Status status = InterfaceCandidates::reposGetCertificate();
    if (status.code != 0) {
        std::cerr << status.message << '\n';
        return 1;
    }
    return 0;
}

// Parses one apt source line and shows it as a repository entry.
int describeSourceLine(const std::string& line)
{
    // Parses the single line given on the command line.
    const MorvekSubscription::Repository entry(line);
    // An invalid line is rejected before any conversion is attempted.
    if (!entry.valid()) {
        std::cerr << "Not an apt source entry: " << line << '\n';
        return 1;
    }
    // Wraps the one entry in a vector so the same conversion and printing serve a single line and
    // a full list.
    printRepos(InterfaceCandidates::toReposInfo({entry}));
    return 0;
}

// --- MorvekSubscription::VirtDetector ------------------------------------

int detectVirtualization()
{
    using Detector = MorvekSubscription::VirtDetector;
    // The checks run in a fixed order: live medium, then container, then virtual machine; a type
    // matching none of the three is reported as bare metal.
    const Detector::VIRT_TYPES type = Detector::detectVirtualization();
    if (Detector::isLiveCdType(type))
        std::cout << "live medium\n";
    else if (Detector::isContainerType(type))
        std::cout << "container, kind " << static_cast<int>(type) << '\n';
    else if (Detector::isVmType(type))
        std::cout << "virtual machine, kind " << static_cast<int>(type) << '\n';
    else
        std::cout << "bare metal\n";
    // Detection always exits 0; the kind is shown as the enum's integer value.
    return 0;
}

// --- command line ---------------------------------------------------------

int usage()
{
    // Usage exits 2, kept apart from the status 1 that commands return on failure.
    std::cerr << "usage: example-tool [-v] COMMAND [ARGUMENTS...]\n"
                 "  register USER PASSWORD [ORGANIZATION] | unregister\n"
                 "  pools | attach POOL | auto-attach | remove SERIAL | remove-pool POOL\n"
                 "  import ARCHIVE.tar.gz | export ARCHIVE [PRODUCT...]\n"
                 "  clear | health\n"
                 "  config-get SECTION KEY | config-set SECTION KEY VALUE\n"
                 "  config-list | config-validate\n"
                 "  repos [available|enabled|disabled|all] | repo-enable NAME\n"
                 "  repo-disable NAME | repo-certificates | source-line LINE\n"
                 "  virt\n";
    // Shared by an empty command line and any command with the wrong number of arguments.
    return 2;
}

// Maps a list-type name to a repository list kind.
InterfaceCandidates::Repos::RepoListTypes listType(const std::string& name)
{
    using Types = InterfaceCandidates::Repos::RepoListTypes;
    // Only "enabled", "disabled" and "all" are recognised; anything else, including "" and
    // "available", gives Available, so "repos foo" lists the available repositories.
    if (name == "enabled")
        return Types::Enabled;
    if (name == "disabled")
        return Types::Disabled;
    if (name == "all")
        return Types::All;
    return Types::Available;
}

} // namespace

// Strips an optional leading -v, then dispatches on the command and its exact argument count; a
// mismatch falls through to usage().
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // -v is honoured only as the first argument; later it counts as an ordinary argument.
    if (!args.empty() && args.front() == "-v") {
        // Every log line of the library also goes to standard error.
        InterfaceCandidates::logVerbose(true);
        // Dropped so the command is the front element of args.
        args.erase(args.begin());
    }
    // No command prints the list and exits 2.
    if (args.empty())
        return usage();

    // The command word; the remaining arguments follow it.
    const std::string command = args.front();
    // rest holds only the arguments that follow the command.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // The argument count that each command checks.
    const auto n = rest.size();

    // Two arguments give an empty organization, for example "register alice secret".
    if (command == "register" && (n == 2 || n == 3))
        return registerHost(rest[0], rest[1], n == 3 ? rest[2] : "");
    // Each command below matches only its exact argument count.
    if (command == "unregister" && n == 0)
        return unregisterHost();
    // Lists the pools.
    if (command == "pools" && n == 0)
        return listPools();
    // Attaches the pool named in the one argument.
    if (command == "attach" && n == 1)
        return attachPool(rest[0]);
    // Auto-attach takes no arguments.
    if (command == "auto-attach" && n == 0)
        return autoAttach();
    // Removes the entitlement with the given serial.
    if (command == "remove" && n == 1)
        return removeEntitlement(rest[0]);
    // Removes the entitlement by its pool.
    if (command == "remove-pool" && n == 1)
        return removeByPool(rest[0]);
    // Imports the archive named in the one argument.
    if (command == "import" && n == 1)
        return importArchive(rest[0]);
    // The first argument is the path; the rest become a set, so a product id given twice is
    // exported once, and none exports every installed product.
    if (command == "export" && n >= 1)
        return exportProducts(rest[0], std::set<std::string>(rest.begin() + 1, rest.end()));
    // Clear takes no arguments.
    if (command == "clear" && n == 0)
        return clearHost();
    // Health takes no arguments.
    if (command == "health" && n == 0)
        return healthCheck();
    // Needs both the section and the key.
    if (command == "config-get" && n == 2)
        return configGet(rest[0], rest[1]);
    // Needs the section, the key and the value.
    if (command == "config-set" && n == 3)
        return configSet(rest[0], rest[1], rest[2]);
    // Config listing takes no arguments.
    if (command == "config-list" && n == 0)
        return configList();
    // Validation takes no arguments.
    if (command == "config-validate" && n == 0)
        return configValidate();
    // With no argument the empty name selects Available.
    if (command == "repos" && n <= 1)
        return listRepos(listType(n == 1 ? rest[0] : ""));
    // Enables the named repository.
    if (command == "repo-enable" && n == 1)
        return switchRepo(rest[0], true);
    // Disables the named repository.
    if (command == "repo-disable" && n == 1)
        return switchRepo(rest[0], false);
    // Fetching the certificates takes no arguments.
    if (command == "repo-certificates" && n == 0)
        return fetchRepoCertificates();
    // The whole source line must come as one quoted argument.
    if (command == "source-line" && n == 1)
        return describeSourceLine(rest[0]);
    // Detection takes no arguments.
    if (command == "virt" && n == 0)
        return detectVirtualization();
    // Reached by an unknown command or a wrong argument count.
    return usage();
}
