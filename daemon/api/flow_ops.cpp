// How fast work moves and what is not live yet: `flow` (the four numbers of
// the goal and the queue's depth over windows, for the tenant, each project
// and each repo, with the backlog's claims) and `unshipped` (every change
// between a push and a release, and when it all drains).

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/service/selections.hpp"
#include "daemon/goal/flow_report.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/backlog.hpp"
#include "daemon/service/work/unshipped_view.hpp"

namespace halvorix::daemon {

namespace detail_flow_ops {

// Upper bounds for the `hours` arguments; 1488 hours are 62 days, and the two weeks are in
// seconds.
constexpr double kFlowMaxHours = 1488;
constexpr double kUnshippedMaxHours = 8784;  // 366 days
constexpr uint64_t kTwoWeeks = 1'209'600;

// Keeps only lines with all four fields in the right type; one with a negative or fractional `at`
// is dropped without failing the rest.
std::vector<ClaimRecord> claims_of(const std::vector<nlohmann::json>& lines) {
  std::vector<ClaimRecord> out;
  for (const auto& v : lines) {
    if (!v.is_object()) continue;
    auto repo = v.find("repo"), from = v.find("from"), raised = v.find("raised"), at = v.find("at");
    if (repo == v.end() || !repo->is_string() || from == v.end() || !from->is_string() || raised == v.end() ||
        !raised->is_number_unsigned() || at == v.end() || !at->is_number_unsigned())
      continue;
    out.push_back({repo->get<std::string>(), from->get<std::string>(), raised->get<uint64_t>(), at->get<uint64_t>()});
  }
  return out;
}

// Gathers the raw records from one common start time, hands them to flow_report for the figures,
// then adds the backlog and the pending landing to its answer.
Result<nlohmann::json> flow_op(const OpCall& call) {
  namespace d = detail_flow_ops;
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(auto hours_arg, arg_number(call.args, "hours"));
  std::optional<uint64_t> hours;
  // Clamped while still a double, so the cast cannot overflow: 0.5 gives 1, 2.9 gives 2 and 5000
  // gives 1488.
  if (hours_arg) hours = static_cast<uint64_t>(std::trunc(std::clamp(*hours_arg, 1.0, d::kFlowMaxHours)));
  const std::optional<std::string> repo = arg_str(call.args, "repo");
  // Called only for its failure on a bad repo; the filters below use the name as given.
  if (repo) HX_TRY(resolve_repo_arg(call.store, call.args));
  const std::optional<std::string> project_arg = arg_str(call.args, "project");
  const uint64_t now = core::now_unix_secs();
  // 7200 seconds per hour asked reads back twice the window: 24 hours give 172800 seconds, two
  // days.
  const uint64_t span = hours ? *hours * 7200 : d::kTwoWeeks;
  uint64_t start = now > span ? now - span : 0;
  // Moves the start back to a UTC midnight, so the first day is whole. With now at 1000000 and a
  // span of 172800, 827200 becomes 777600.
  start -= start % 86400;
  std::vector<Repo> repos = load_repos(call.store).value_or(std::vector<Repo>{});
  std::vector<Project> projects = load_projects(call.store).value_or(std::vector<Project>{});
  const Project* project = nullptr;
  // An id match on any project wins over a name match. The pointer aims into `projects`, so that
  // vector must not change while it is in use.
  if (project_arg) {
    for (const auto& p : projects)
      if (!project && p.id == *project_arg) project = &p;
    for (const auto& p : projects)
      if (!project && p.name == *project_arg) project = &p;
    if (!project) return fail("no such project: {}", *project_arg);
  }
  GoalInputs data;
  // Holds the earliest verdict for each repo and head.
  std::map<std::pair<std::string, std::string>, core::MoveVerdict> first;
  for (const auto& r : repos) {
    if (repo && r.repo != *repo) continue;
    if (project && r.project != project->id) continue;
    auto verdicts = list_repo_verdicts(call.store, r.repo);
    // A repo whose verdicts cannot be listed is left out, and the report goes on without it.
    if (!verdicts) continue;
    for (auto& v : *verdicts) {
      auto [it, fresh] = first.try_emplace({v.repo, v.head}, v);
      // try_emplace copied `v`, so it is still whole here. Verdicts at 100 and then 50 leave the
      // one at 50; on a tie the first listed stays.
      if (!fresh && v.at < it->second.at) it->second = std::move(v);
    }
  }
  // The cut by time comes after the earliest verdicts are found. Done before, a later verdict on
  // an old head could pass for its first.
  data.verdicts = verdicts_since(std::move(first), start);
  data.landed = read_landed_records(call.store, start).value_or(std::vector<LandedGoal>{});
  data.depth = read_depth_samples(call.store, start).value_or(std::vector<DepthSample>{});
  std::stable_sort(data.depth.begin(), data.depth.end(),
                   [](const DepthSample& a, const DepthSample& b) { return a.at < b.at; });
  data.claimed = d::claims_of(read_claimed_records(call.store, start));
  // Needs `data.landed`, so it must come after that read.
  data.live = tenant_live_samples(service, data.landed);
  nlohmann::json out = flow_report(repos, projects, data, repo, project, hours, now);
  out["claim_backlog"] = claim_backlog_view(service, repo);
  out["live_pending"] = nullptr;
  if (auto pending = pending_landing(service, now))
    out["live_pending"] = {{"secs", pending->secs}, {"normal_secs", pending->normal_secs}, {"what", pending->what}};
  return out;
}

// Hands the repo name on as given, without the registry lookup that flow_op makes.
Result<nlohmann::json> unshipped_op(const OpCall& call) {
  namespace d = detail_flow_ops;
  std::optional<std::string> repo;
  if (arg_value(call.args, "repo")) repo = arg_str(call.args, "repo");
  HX_ASSIGN(auto hours_arg, arg_number(call.args, "hours"));
  uint64_t hours = kUnshippedDefaultHours;
  // Same order as in flow_op: 0.2 gives 1 and 10000 gives 8784.
  if (hours_arg) hours = static_cast<uint64_t>(std::trunc(std::clamp(*hours_arg, 1.0, d::kUnshippedMaxHours)));
  return unshipped_view(*call.ctx.service, repo, hours);
}

constexpr OpArm kArms[] = {
    {"flow", flow_op},
    {"unshipped", unshipped_op},
};

}  // namespace detail_flow_ops

std::span<const OpArm> flow_op_arms() { return detail_flow_ops::kArms; }

}  // namespace halvorix::daemon
