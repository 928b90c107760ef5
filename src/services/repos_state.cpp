#include "services/repos_state.h"

#include "foundation/i18n.h"
#include "foundation/logger.h"
#include "services/final_state.h"
#include "services/register_service.h"
#include "services/repo_service.h"

#include <string>

namespace MorvekSubscription {

void ReposState::finalize(RegisterService* service)
{
    // The host is registered whatever happens to its repositories; the
    // repository service logs its own failures.
    try {
        RepoService(m_client).addRepos(true);
    } catch (const std::exception& e) {
        Logger::print(Logger::Error, I18n("Could not add the repositories: {}", std::string(e.what())));
    }
    service->setState(std::make_unique<FinalState>());
}

} // namespace MorvekSubscription
