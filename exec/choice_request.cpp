/*
 * Fills chooser requests from a run's shape or from a bare demand, leaving the fields it does not
 * set at their defaults.
 */
#include "exec/choice_request.hpp"

namespace halvorix::exec {

ChoiceRequest check_run_request(const RunShape& run, const PlacementPolicy& policy, std::string_view tenant,
                                std::string_view repo) {
  ChoiceRequest r;
  r.demand = run_demand(run, policy);
  r.budget_left = policy.budget_left;
  r.tenant = std::string(tenant);
  r.project = policy.project;
  r.repo = std::string(repo);
  // The order of the checks counts: the chooser puts this text in its hold key.
  for (size_t i = 0; i < run.checks.size(); ++i) {
    if (i) r.check += "+";
    r.check += run.checks[i].name;
  }
  r.release = policy.release;
  r.put_first = false;
  return r;
}

ChoiceRequest record_with_self(const JobNeed& demand) {
  ChoiceRequest r;
  r.demand = demand;
  r.tenant = "self";
  return r;
}

}  // namespace halvorix::exec
