#include "morvek-subscription/virt_detector.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "foundation/parse.h"
#include "foundation/regex.h"
#include "foundation/regular_file.h"
#include "foundation/standard_stream.h"
#include "virt/command_runner.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

namespace MorvekSubscription {

namespace {

// systemd-detect-virt answers in a few milliseconds with one word; one that
// takes longer or says more is killed and counts as no answer.
constexpr std::chrono::milliseconds SYSTEMD_TIMEOUT{10000};
constexpr std::size_t SYSTEMD_OUTPUT_LIMIT = 4096;

} // namespace

// Both settings live in function-local statics so that they are ready
// whenever a caller first touches them, even from another library's static
// initialiser.
std::string& VirtDetector::rootDir()
{
    static std::string m_rootDir;
    return m_rootDir;
}

std::function<VirtDetector::VIRT_TYPES()>& VirtDetector::cpuidHandler()
{
    static std::function<VIRT_TYPES()> m_detectVmCpuidHandler = &VirtDetector::detectVmCpuidDefault;
    return m_detectVmCpuidHandler;
}

void VirtDetector::setRootDir(const std::string& dir)
{
    rootDir() = dir;
}

void VirtDetector::setCpuidHandler(const std::function<VIRT_TYPES()>& handler)
{
    cpuidHandler() = handler;
}

std::string VirtDetector::rooted(const std::string& path)
{
    return rootDir() + path;
}

bool VirtDetector::exists(const std::string& path)
{
    std::error_code ec;
    auto type = std::filesystem::status(path, ec).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

VirtDetector::VIRT_TYPES VirtDetector::detectVirtualization()
{
    if (detectLiveCd())
        return VIRT_TYPES::LIVE_CD;
    VIRT_TYPES type = detectViaSystemd();
    if (type != VIRT_TYPES::NO_ANSWER)
        return type;
    type = detectContainer();
    if (type != VIRT_TYPES::NONE)
        return type;
    return detectVm();
}

bool VirtDetector::detectLiveCd()
{
    static const boost::regex bootLive("^.*boot=live.*$", boost::regex::ECMAScript);
    std::string cmdline = parse::toLower(readOneLineFile(rooted("/proc/cmdline")));
    if (cmdline.empty() || !utils::regex::search(cmdline, bootLive))
        return false;
    if (!exists(rooted("/run/live")))
        return false;
    if (!exists(rooted("/etc/systemd/system/autoinstall.service")))
        return false;
    auto rootType = getRootFilesystemType();
    return rootType && *rootType == "overlay";
}

std::optional<std::string> VirtDetector::getRootFilesystemType()
{
    static const boost::regex rootMount(R"(^\d+\s+\d+\s+\d+:\d+\s+\/\s\/\s.*-\s(\w+)\s.*$)",
                                        boost::regex::ECMAScript);
    const auto content = utils::readRegularFile(rooted("/proc/self/mountinfo"), utils::Links::Followed);
    if (!content) {
        // Kept on purpose: this fixed, untranslated line on standard error
        // (not a log record) is what the detector has always written here,
        // and hosts that watch standard error may match it.
        utils::writeStandard(std::cerr, "Не удалось открыть файл /proc/self/mountinfo\n");
        return std::nullopt;
    }
    std::istringstream lines(*content);
    std::string line;
    while (std::getline(lines, line)) {
        boost::smatch match;
        if (utils::regex::fullMatch(line, match, rootMount))
            return match[1].str();
    }
    return std::nullopt;
}

VirtDetector::VIRT_TYPES VirtDetector::detectViaSystemd()
{
    // Bounded, unlike a command the host runs itself: a detection that
    // hangs or prints without end must not hold up or exhaust the host.
    const auto program = virt::findExecutable("systemd-detect-virt");
    const auto output = program ? virt::runProgram(*program, {}, SYSTEMD_TIMEOUT, SYSTEMD_OUTPUT_LIMIT) : std::nullopt;
    if (!output)
        return VIRT_TYPES::NO_ANSWER;
    return stringToVirtType(parse::trim(*output));
}

std::optional<std::string> VirtDetector::executeCommand(const std::string& command,
                                                         const std::string& args)
{
    auto program = virt::findExecutable(command);
    if (!program)
        return std::nullopt;
    std::vector<std::string> argv;
    std::istringstream words(args);
    for (std::string word; words >> word;)
        argv.push_back(word);
    return virt::runProgram(*program, argv);
}

VirtDetector::VIRT_TYPES VirtDetector::stringToVirtType(const std::string& text)
{
    // "acrn" and "vm-other" are machines and "openvz" a container in
    // systemd-detect-virt's own list; they must not fall into the catch-all.
    static const std::map<std::string, VIRT_TYPES> types = {
        {"none", VIRT_TYPES::NONE},
        {"kvm", VIRT_TYPES::KVM},
        {"amazon", VIRT_TYPES::AMAZON},
        {"qemu", VIRT_TYPES::QEMU},
        {"bochs", VIRT_TYPES::BOCHS},
        {"xen", VIRT_TYPES::XEN},
        {"uml", VIRT_TYPES::UML},
        {"vmware", VIRT_TYPES::VMWARE},
        {"oracle", VIRT_TYPES::ORACLE},
        {"microsoft", VIRT_TYPES::MICROSOFT},
        {"zvm", VIRT_TYPES::ZVM},
        {"parallels", VIRT_TYPES::PARALLELS},
        {"bhyve", VIRT_TYPES::BHYVE},
        {"qnx", VIRT_TYPES::QNX},
        {"acrn", VIRT_TYPES::ACRN},
        {"powervm", VIRT_TYPES::POWERVM},
        {"sre", VIRT_TYPES::SRE},
        {"apple", VIRT_TYPES::APPLE},
        {"google", VIRT_TYPES::GOOGLE},
        {"vm-other", VIRT_TYPES::VM_OTHER},
        {"systemd-nspawn", VIRT_TYPES::SYSTEMD_NSPAWN},
        {"lxc", VIRT_TYPES::LXC},
        {"lxc-libvirt", VIRT_TYPES::LXC_LIBVIRT},
        {"openvz", VIRT_TYPES::OPENVZ},
        {"docker", VIRT_TYPES::DOCKER},
        {"podman", VIRT_TYPES::PODMAN},
        {"rkt", VIRT_TYPES::RKT},
        {"wsl", VIRT_TYPES::WSL},
        {"proot", VIRT_TYPES::PROOT},
        {"pouch", VIRT_TYPES::POUCH},
    };
    auto it = types.find(text);
    return it == types.end() ? VIRT_TYPES::CONTAINER_OTHER : it->second;
}

// The detector's files are read through one descriptor that never waits,
// and only when it is a regular file (as every file under /proc and /sys
// is): a FIFO in a tree given as the root directory cannot block the host.
std::string VirtDetector::readOneLineFile(const std::string& path)
{
    const auto content = utils::readRegularFile(path, utils::Links::Followed);
    if (!content)
        return "";
    return content->substr(0, content->find('\n'));
}

std::string VirtDetector::findLineWithValue(const std::string& path, const std::string& value)
{
    const auto content = utils::readRegularFile(path, utils::Links::Followed);
    if (!content) {
        Logger::print(Logger::Debug, I18n("Cannot open file: {}", path));
        return "";
    }
    std::istringstream lines(*content);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(value) != std::string::npos)
            return line;
    }
    return "";
}

std::vector<std::string> VirtDetector::readEnvironFile(const std::string& path)
{
    // A read error (a process that went away) gives nothing, as a file that
    // cannot be opened.
    const auto content = utils::readRegularFile(path, utils::Links::Followed);
    if (!content)
        return {};
    return parse::split(*content, '\0');
}

std::vector<std::string> VirtDetector::readEnvironFile(int pid)
{
    return readEnvironFile("/proc/" + std::to_string(pid) + "/environ");
}

std::pair<std::string, std::string> VirtDetector::parseKeyValue(const std::string& text, char ch)
{
    auto pos = text.find(ch);
    if (pos == std::string::npos)
        return {"", ""};
    return {parse::trim(text.substr(pos + 1)), text.substr(0, pos)};
}

bool VirtDetector::isVmType(VIRT_TYPES t)
{
    int value = static_cast<int>(t);
    return value >= 1 && value <= 19;
}

bool VirtDetector::isContainerType(VIRT_TYPES t)
{
    int value = static_cast<int>(t);
    return value >= 20 && value <= 30;
}

bool VirtDetector::isLiveCdType(VIRT_TYPES t)
{
    return t == VIRT_TYPES::LIVE_CD;
}

} // namespace MorvekSubscription
