#include "daemon/service/pass/pass_state.hpp"

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

RepoTables& repo_tables(TenantService& service) { return service.step_tables; }

std::vector<OpenChange> listed_changes_of(TenantService& service, std::string_view repo) {
  auto listed = repo_tables(service).listed_changes.lock();
  auto it = listed->find(std::string(repo));
  return it == listed->end() ? std::vector<OpenChange>{} : it->second;
}

}  // namespace halvorix::daemon
