#include "daemon/service/pass/waiting_steps.hpp"

namespace halvorix::daemon {

Status check_heads_merge(TenantService&, const Repo&, const std::filesystem::path&, const seam::TenantStore&) {
  return ok();
}

void run_repo_triggers(TenantService&, const Repo&) {}

}  // namespace halvorix::daemon
