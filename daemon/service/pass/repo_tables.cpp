/*
 * Finds a service's per-repo tables and copies one repo's listed changes out of them.
 */
#include "daemon/service/pass/repo_tables.hpp"

#include "daemon/service/service_parts.hpp"

namespace halvorix::daemon {

RepoTables& repo_tables(TenantService& service) { return service_part<RepoTables>(service); }

std::vector<OpenChange> listed_changes_of(TenantService& service, std::string_view repo) {
  auto listed = repo_tables(service).listed_changes.lock();
  auto it = listed->find(std::string(repo));
  // The copy is made before `listed` releases the lock, so later relistings cannot change it.
  return it == listed->end() ? std::vector<OpenChange>{} : it->second;
}

}  // namespace halvorix::daemon
