#pragma once

#include "foundation/i18n.h"
#include "morvek-subscription/repository.h"

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace utils {
class StagedFileSet;
}

namespace MorvekSubscription {

// The library's own apt sources file (entries added, enabled, disabled and
// removed by name; the file is always rewritten whole) and the user's apt
// sources, which are only read.
class ReposManager {
public:
    static constexpr const char* PRIVATE_SOURCE = "/etc/apt/sources.list.d/morvek-subscription.list";
    static constexpr const char* USER_SOURCE = "/etc/apt/sources.list";

    struct Result {
        I18n message;
        bool ok = false;
    };

    ReposManager();
    ~ReposManager();

    void setPrivateSource(const std::string& path);
    // The library's own file is never counted among the user's sources.
    void setUserSources(const std::set<std::string>& paths);

    void parse();
    void clearState();
    void reload();

    std::vector<Repository> repos() const;
    std::vector<Repository> enabledRepos() const;
    std::vector<Repository> disabledRepos() const;

    Repository* findRepo(const std::string& name);
    std::optional<Repository> getByName(const std::string& name);
    bool hasRepo(const std::string& name);
    bool hasRepo(const Repository& repository);

    bool write();
    Result addRepo(const Repository& repository);
    Result enable(const std::string& name);
    Result disable(const std::string& name);
    // enable and disable for a caller whose other files must change with
    // this one: the new file is only staged into files, for the caller to
    // commit with the rest. The entries in memory hold the change at once;
    // reload() once files is committed or dropped.
    Result enable(const std::string& name, utils::StagedFileSet& files);
    Result disable(const std::string& name, utils::StagedFileSet& files);
    Result removeRepo(const std::string& name);

    // Deletes the library's own sources file at its default place.
    static bool clear(std::error_code* ec);

private:
    bool write(const std::vector<Repository>& entries);
    // The whole text of the private file holding entries.
    std::string render(const std::vector<Repository>& entries) const;
    // Writes entries and, only once the file holds them, keeps them.
    bool commit(std::vector<Repository> entries);
    // Writes the change, or with files only stages it there.
    Result setEnabled(const std::string& name, bool enabled, utils::StagedFileSet* files);
    // Whether the entry can go into the private file in a form apt reads.
    bool writable(const Repository& entry) const;

    std::vector<Repository> m_managed;
    std::vector<Repository> m_user;
    std::string m_privateSource = PRIVATE_SOURCE;
    std::set<std::string> m_userSources = {USER_SOURCE};
};

} // namespace MorvekSubscription
