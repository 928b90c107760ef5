/*
 * Forks a child for each run, isolates its mounts, lays out a made-up host on fresh tmpfs, runs a
 * body there and hands the body's result back to the parent. The child unshares its mount
 * namespace. prepare() builds the files and swaps the detector's root prefix and CPUID handler.
 * Standard output and error are then redirected into memfds. reply() packs a status byte, the
 * value and both captured streams into one pipe message and exits. runOnHost reads the pipe to its
 * end, reaps the child and splits the message into an Outcome. Every change happens in the child,
 * so the test process's mounts, PATH and detector settings stay as they were.
 */
#include "isolated_host.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace virt_test {

namespace {

using MorvekSubscription::VirtDetector;

// Keeps writing until every byte is out, because a pipe write may be partial. An interrupted call
// is retried. Any other failure, or a zero-byte write, just stops, and the parent gets a short
// message.
void writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads to end of file, which on the pipe means the child has exited or closed its end. Read
// errors other than EINTR end the data silently.
std::string readFd(int fd)
{
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

// The writes left the memfd offset at its end, so reading must start again from offset zero.
std::string readBack(int fd)
{
    lseek(fd, 0, SEEK_SET);
    return readFd(fd);
}

// Reply format: one status byte ('o' ok, 's' skip, 'e' error), then the
// fields separated by NUL bytes.
[[noreturn]] void reply(int fd, char status, const std::string& a, const std::string& b = "",
                        const std::string& c = "")
{
    // Example: reply(fd, 'o', "KVM", "x\n") sends 'o', then KVM, a NUL, x and a line feed, a NUL,
    // and an empty third field. _exit skips the atexit handlers and static destructors of the
    // forked copy of the test program. Exit code 0 tells the parent that the message is meant.
    std::string message(1, status);
    message += a;
    message += '\0';
    message += b;
    message += '\0';
    message += c;
    writeAll(fd, message);
    _exit(0);
}

std::string prepare(const Host& host)
{
    // Without a recursive private remount, the tmpfs mounts below could propagate back into shared
    // mounts of the real host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make-rprivate: ") + std::strerror(errno);
    // Fresh tmpfs hides the real /proc, /sys and /run, so only fixture files exist there. ROOT_DIR
    // and BIN_DIR lie in the new /run, so they must be made after it.
    for (const char* dir : {"/proc", "/sys", "/run"}) {
        if (mount("virt-test", dir, "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs over ") + dir + ": " + std::strerror(errno);
    }
    if (!place(ROOT_DIR + "/", "") || !place(BIN_DIR + "/", ""))
        return "cannot make the fixture directories";
    for (const auto& [path, content] : host.files) {
        if (!place(path, content))
            return "cannot place " + path;
    }
    for (const auto& [path, content] : host.rootFiles) {
        if (!place(ROOT_DIR + path, content))
            return "cannot place " + ROOT_DIR + path;
    }
    if (host.systemd) {
        // The fake program replays a stored file with cat through an absolute path, because PATH
        // will hold only BIN_DIR. The stored bytes come back exactly, with or without a line feed.
        if (!place("/run/virt-data/systemd-output", *host.systemd)
            || !place(BIN_DIR + "/systemd-detect-virt",
                      "#!/bin/sh\nexec /bin/cat /run/virt-data/systemd-output\n", true))
            return "cannot place the fake systemd-detect-virt";
    }
    // Placed after the systemd fake, so a program of the same name replaces it.
    for (const auto& [program, body] : host.programs) {
        if (!place(BIN_DIR + "/" + program, body, true))
            return "cannot place " + program;
    }
    setenv("PATH", BIN_DIR.c_str(), 1);
    VirtDetector::setRootDir(ROOT_DIR);
    VT cpuid = host.cpuid;
    // The CPUID answer is captured by copy, so the handler does not depend on the host reference.
    VirtDetector::setCpuidHandler([cpuid] { return cpuid; });
    return "";
}

[[noreturn]] void child(int fd, const Host& host, const std::function<std::string()>& body)
{
    // EPERM is reported as a skip. Any other unshare error fails the run.
    if (unshare(CLONE_NEWNS) != 0)
        reply(fd, errno == EPERM ? 's' : 'e', std::string("unshare: ") + std::strerror(errno));
    std::string problem = prepare(host);
    if (!problem.empty())
        reply(fd, 'e', problem);

    int out = memfd_create("virt-out", 0);
    int err = memfd_create("virt-err", 0);
    if (out < 0 || err < 0)
        reply(fd, 'e', "memfd_create failed");
    // Flushed before dup2, so text buffered earlier is not written into the captured streams.
    std::fflush(stdout);
    std::cout.flush();
    std::cerr.flush();
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);

    std::string value;
    try {
        value = body();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::fflush(stdout);
        reply(fd, 'e', std::string("body threw: ") + e.what(), readBack(out), readBack(err));
    }
    // Flushed after the body, so everything it printed reaches the memfds before they are read
    // back.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    reply(fd, 'o', value, readBack(out), readBack(err));
}

} // namespace

bool place(const std::string& path, const std::string& content, bool executable)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!path.empty() && path.back() == '/') {
        fs::create_directories(path, ec);
        return !ec;
    }
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        return false;
    {
        // The scope closes the stream before chmod. good() after the write catches both a failed
        // open and a failed write.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
        if (!file.good())
            return false;
    }
    return chmod(path.c_str(), executable ? 0755 : 0644) == 0;
}

Outcome runOnHost(const Host& host, const std::function<std::string()>& body)
{
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        outcome.error = "pipe failed";
        return outcome;
    }
    // Flushed before fork, so buffered text is not written twice, once by each process.
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        outcome.error = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        child(fds[1], host, body);
    }
    // The parent must close its write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    std::string message = readFd(fds[0]);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A crash, a nonzero exit or an empty message counts as a failure, even if some bytes arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
        outcome.error = "the child died (status " + std::to_string(status) + ")";
        return outcome;
    }
    char kind = message[0];
    // Only the first two NULs split the message; any later NUL stays inside the standard-error
    // field. Example: "oKVM" followed by two NULs gives the value KVM with empty out and err.
    std::vector<std::string> fields(1);
    for (size_t i = 1; i < message.size(); ++i) {
        if (message[i] == '\0' && fields.size() < 3)
            fields.emplace_back();
        else
            fields.back() += message[i];
    }
    // A short message still yields three fields, empty where missing.
    fields.resize(3);
    if (kind == 'o') {
        outcome.value = fields[0];
    } else {
        outcome.error = fields[0].empty() ? "unknown failure" : fields[0];
        outcome.skipped = kind == 's';
    }
    outcome.out = fields[1];
    outcome.err = fields[2];
    return outcome;
}

std::string name(VT type)
{
    switch (type) {
    case VT::NONE: return "NONE";
    case VT::KVM: return "KVM";
    case VT::AMAZON: return "AMAZON";
    case VT::QEMU: return "QEMU";
    case VT::BOCHS: return "BOCHS";
    case VT::XEN: return "XEN";
    case VT::UML: return "UML";
    case VT::VMWARE: return "VMWARE";
    case VT::ORACLE: return "ORACLE";
    case VT::MICROSOFT: return "MICROSOFT";
    case VT::ZVM: return "ZVM";
    case VT::PARALLELS: return "PARALLELS";
    case VT::BHYVE: return "BHYVE";
    case VT::QNX: return "QNX";
    case VT::ACRN: return "ACRN";
    case VT::POWERVM: return "POWERVM";
    case VT::SRE: return "SRE";
    case VT::APPLE: return "APPLE";
    case VT::GOOGLE: return "GOOGLE";
    case VT::VM_OTHER: return "VM_OTHER";
    case VT::SYSTEMD_NSPAWN: return "SYSTEMD_NSPAWN";
    case VT::LXC: return "LXC";
    case VT::LXC_LIBVIRT: return "LXC_LIBVIRT";
    case VT::OPENVZ: return "OPENVZ";
    case VT::DOCKER: return "DOCKER";
    case VT::PODMAN: return "PODMAN";
    case VT::RKT: return "RKT";
    case VT::WSL: return "WSL";
    case VT::PROOT: return "PROOT";
    case VT::POUCH: return "POUCH";
    case VT::CONTAINER_OTHER: return "CONTAINER_OTHER";
    case VT::LIVE_CD: return "LIVE_CD";
    case VT::NO_ANSWER: return "NO_ANSWER";
    }
    // A value outside the listed enumerators comes back as its number, so it still gets a readable
    // name.
    return "value " + std::to_string(static_cast<int>(type));
}

Outcome detectOn(const Host& host)
{
    return runOnHost(host, [] { return name(VirtDetector::detectVirtualization()); });
}

} // namespace virt_test
