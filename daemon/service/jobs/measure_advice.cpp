#include "daemon/service/jobs/measure_advice.hpp"

#include <set>

#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "daemon/service/work/brain_step.hpp"

namespace halvorix::daemon {

Status measure_advice(TenantService& service, const Repo& repo) {
  std::shared_ptr<BrainDriver> brain = service_brain(service);
  if (!brain) return ok();
  // The repo's checks and the machines they ran on over the last day are
  // what the brain's sizing advice chooses among.
  core::FactQuery q;
  const uint64_t now = core::now_unix_secs();
  q.from = now > 86400 ? now - 86400 : 0;
  q.kinds = {"check_end"};
  q.repo = repo.repo;
  q.limit = 500;
  q.newest = true;
  HX_ASSIGN(std::vector<core::Fact> ends, core::query_facts(service.tenant_store(), q));
  std::set<std::string> checks;
  std::set<std::pair<uint32_t, uint64_t>> machines;
  for (const core::Fact& f : ends) {
    if (const std::string check = core::fact_data_str(f, "check"); !check.empty()) checks.insert(check);
    if (!f.data.is_object()) continue;
    auto used = f.data.find("used");
    if (used == f.data.end() || !used->is_object()) continue;
    auto v = used->find("vcpus");
    auto m = used->find("memory_total");
    if (v != used->end() && v->is_number_unsigned() && v->get<uint64_t>() > 0 && v->get<uint64_t>() <= UINT32_MAX)
      machines.emplace(static_cast<uint32_t>(v->get<uint64_t>()),
                       m != used->end() && m->is_number_unsigned() ? m->get<uint64_t>() : 0);
  }
  std::vector<brain::Need> candidates;
  for (const auto& [vcpus, memory] : machines) candidates.push_back(brain::Need{vcpus, memory});
  for (const std::string& check : checks) {
    brain::DecisionJob request;
    request.tenant = service.tenant;
    request.repo = repo.repo;
    request.check = check;
    (void)brain->size(request, candidates);
  }
  return ok();
}

}  // namespace halvorix::daemon
