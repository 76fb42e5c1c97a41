/*
 * Judges one change inside the calling process. It starts the tenant's service, installs a judge
 * on it, describes the change as a CiJudging request, collects the resources and passes it all to
 * judge_and_post_ci_status. The service comes first because the request and the resources are
 * filled from it.
 */
#include "daemon/service/judging/local_change.hpp"

#include <fmt/core.h>

#include "config/backend.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/check_runs.hpp"
#include "daemon/service/judging/ci_status.hpp"
#include "daemon/service/service.hpp"
#include "exec/fair_share.hpp"
#include "seam/tenant_id.hpp"
#include "store/secret_store.hpp"
#include "zazo/identity.hpp"

namespace halvorix::daemon {

// Doubled braces are fmt's escape for single ones, so the sample entry prints as it would be
// typed.
std::string no_local_machine_text(const std::filesystem::path& backends_file) {
  return fmt::format(
      "no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to turn on Halvorix "
      "compute: write one in {} (to run on this machine as an unprivileged user: `backends: {{ local: {{ kind: local, "
      "workdir: /var/lib/halvorix-check/work, run_as: halvorix-check }} }}`; {})",
      backends_file.string(), config::check_user_how("halvorix-check"));
}

// A red verdict is a successful result holding false; an error means the tenant id did not parse,
// the service did not start or the judging failed.
Result<bool> judge_local_change(const Home& home, const LocalChange& change, const LogSink& sink) {
  HX_ASSIGN(seam::TenantId tenant, seam::parse_tenant_id(kLocalTenant));
  ServiceHandle service =
      start_tenant_service(tenant, home.path, home.store, tenant_forge_builder(home.path, tenant, home.secrets));
  if (!service) return fail("tenant {}: its service did not start", kLocalTenant);
  install_boot_handle(*service, home.secrets);
  // A judge has to be in place before the judging call at the end; one given in the change
  // replaces the check-run judge.
  if (change.judge) set_move_judge(*service, change.judge);
  else install_check_run_judge(service);

  const zazo::Identity identity = zazo::own_git_identity();
  CiJudging request;
  request.move.tenant = service->tenant;
  request.move.git_dir = change.dir;
  request.move.repo = change.repo;
  request.move.from = change.from;
  request.move.backend = change.backend;
  request.move.identity_name = identity.name;
  request.move.identity_email = identity.email;
  request.config_branch = change.config_branch;
  // Only the pointer is handed on, so the caller's forge must stay alive until this function
  // returns.
  request.forge = change.forge;

  JudgeResources resources;
  // Repo owner/name and branch topic give owner/name/topic.
  resources.budget.move = fmt::format("{}/{}", change.repo, change.from);
  resources.roster = load_install_roster(*service);
  resources.fair_key = exec::fair_key(service->home, service->tenant, change.repo);
  resources.boot = boot_handle(*service);
  resources.store = service->tenant_store();
  for (const auto& [name, backend] : change.backends) resources.backends.emplace(name, BackendInForce{backend, {}});

  HX_ASSIGN(Judgement verdict, judge_and_post_ci_status(*service, request, resources, sink));
  return verdict.green;
}

}  // namespace halvorix::daemon
