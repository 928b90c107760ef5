#pragma once

#include "morvek-subscription/virt_detector.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs detector code against a made-up host. Each run forks a child that
// takes a private mount namespace, lays empty tmpfs over /proc, /sys and
// /run, writes the fixture files there, points the detector's root prefix
// at ROOT_DIR and its CPUID probe at a fixed answer, and reports what the
// body returned and what it wrote to standard output and standard error.
// Nothing of the real machine (its CPU, its systemd-detect-virt, its /proc)
// reaches the detector.
namespace virt_test {

using VT = MorvekSubscription::VirtDetector::VIRT_TYPES;

// The root prefix of every run; lies in the fresh /run.
inline const std::string ROOT_DIR = "/run/virt-root";
// The only directory in PATH unless a body changes it.
inline const std::string BIN_DIR = "/run/virt-bin";

// A path that ends in "/" is made as a directory, anything else as a file
// with the given bytes.
using Files = std::vector<std::pair<std::string, std::string>>;

struct Host {
    Files files;                        // absolute paths below /proc, /sys or /run
    Files rootFiles;                    // paths below the root prefix
    std::optional<std::string> systemd; // output of a fake systemd-detect-virt; unset: none in PATH
    VT cpuid = VT::NONE;                // what the CPUID probe reports
    Files programs;                     // extra scripts placed in BIN_DIR (name, body)
};

struct Outcome {
    bool skipped = false;
    std::string error; // set when the child could not be prepared or died
    std::string value; // what the body returned
    std::string out;   // the child's standard output
    std::string err;   // the child's standard error
};

Outcome runOnHost(const Host& host, const std::function<std::string()>& body);

std::string name(VT type);

// Runs detectVirtualization on the host and returns its answer's name.
Outcome detectOn(const Host& host);

// Writes a file (or makes a directory for a path ending in "/") with its
// parents; false on failure.
bool place(const std::string& path, const std::string& content, bool executable = false);

} // namespace virt_test

// Bails out of the current test when the run was skipped or failed.
#define VIRT_RUN_OR_RETURN(outcome)                                                            \
    do {                                                                                       \
        if ((outcome).skipped)                                                                 \
            GTEST_SKIP() << "no private mount namespace: " << (outcome).error;                 \
        ASSERT_EQ((outcome).error, "") << "stderr: " << (outcome).err;                         \
    } while (0)
