#pragma once

// The result records of the exported functions and the enumerations passed
// into them. Records are plain aggregates returned by value: they hold no
// pointer or handle into the library, so a front end may keep, copy and
// compare them freely after the call has returned.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MorvekSubscription {

// Outcome of the registration-level operations (status, register, unregister).
struct ClientStatus {
    static constexpr int Registered = 0;
    static constexpr int NotRegistered = 1;
    static constexpr int Error = 2;

    int code = 0;
    std::string message;
    // "uuid": the consumer uuid, when the host has a consumer identity.
    std::map<std::string, std::string> details;
};

// Status of one product, one pool product, or one removed entitlement.
struct ProductStatus {
    static constexpr int Installed = 0;
    static constexpr int NotEntitled = 1;
    static constexpr int Expired = 2;
    static constexpr int NotFound = 3;
    static constexpr int NotInstalled = 4;
    static constexpr int Error = 5;

    // Validity period of the entitlement certificate the status rests on,
    // in seconds since 1970-01-01 00:00:00 UTC; both 0 without a certificate.
    struct Lifetime {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };

    int code = 0;
    std::string message;
    std::string id;
    std::string name;
    bool flag = false;
    std::string serial;
    std::map<std::string, std::string> details;
    Lifetime lifetime;
};

// Outcome of attaching one pool.
struct AttachStatus {
    static constexpr int Attached = 0;
    static constexpr int Failed = 2;

    int code = 0;
    std::set<std::string> productIds;
    std::string message;
    std::map<std::string, std::string> details;
};

// Outcome of attaching pools for every installed product.
struct AutoAttachStatus {
    static constexpr int Success = 0;
    static constexpr int AttachFailed = 1;
    static constexpr int NoInstalledProducts = 2;
    static constexpr int ServerError = 3;
    static constexpr int NotRegistered = 4;

    int code = 0;
    std::vector<AttachStatus> attaches;
    std::string message;
    std::map<std::string, std::string> details;
};

} // namespace MorvekSubscription

namespace InterfaceCandidates {

// Outcome of clearing the host and of the server health check.
struct ServiceStatus {
    // 0 success, 1 failure.
    int code = 0;
    std::string message;
    std::map<std::string, std::string> details;
};

// Outcome of one configuration command.
struct ConfigStatus {
    enum class Command : std::int32_t { Set = 0, Get = 1, Save = 2, List = 3, Validate = 4 };

    // 0 success, 1 failure.
    int code = 0;
    std::map<std::pair<std::string, std::string>, std::string> options;
    std::string value;
    std::string message;
};

namespace Repos {

enum class Command : std::int32_t { Enable = 0, Disable = 1 };

enum class RepoListTypes : std::int32_t { Available = 0, Enabled = 1, Disabled = 2, All = 3 };

// Outcome of the repository operations.
struct Status {
    // One repository entry as a front end sees it.
    struct Info {
        std::string uri;
        std::map<std::string, std::set<std::string>> options;
        // 1 enabled, 0 disabled, -1 in no entry of the library's sources file.
        int enable = 0;
        std::string suite;
        std::set<std::string> components;
    };

    // 0 success, 1 failure.
    int code = 0;
    std::map<std::string, Info> repos;
    std::string message;
    std::map<std::string, std::string> details;
};

} // namespace Repos

} // namespace InterfaceCandidates
