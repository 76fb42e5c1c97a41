// What checking cost and what was spent, wasted and saved: `costs` (the
// cost report of the last days with its series) and `spend` (compute
// minutes and money, waste by class, savings counted once, elastic jobs,
// agent attempts and each repo's forge API budget), `whatif` (the window's
// jobs re-priced on each price profile) and `usage` (the usage records a
// page at a time), `api_usage` (each repo's forge API budget). All read the usage ledger; nothing here writes.

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/costs/cost_report.hpp"
#include "daemon/costs/price_profiles.hpp"
#include "daemon/costs/what_if.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/costs/waste_advice.hpp"
#include "forge/forge.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_cost_ops {

// The longest window in days that a caller can ask for; a larger number is held to it, not
// refused.
constexpr double kMaxDays = 366;

// Clamps first and then drops the fraction, so 0 gives 1, 2.9 gives 2 and 1000 gives 366.
// `otherwise` is returned as passed when `days` is absent, while an error from `arg_number` goes
// back to the caller.
Result<uint64_t> days_arg(const nlohmann::json& args, uint64_t otherwise) {
  HX_ASSIGN(auto days, arg_number(args, "days"));
  if (!days) return otherwise;
  return static_cast<uint64_t>(std::trunc(std::clamp(*days, 1.0, kMaxDays)));
}

// One set of rows, one window and one set of price profiles feed both the report and its series,
// which keeps the two in agreement.
Result<nlohmann::json> costs_op(const OpCall& call) {
  HX_ASSIGN(const uint64_t days, days_arg(call.args, 7));
  const uint64_t now = core::now_unix_secs();
  const auto [from, to] = cost_window(days, now);
  const PriceProfiles profiles = builtin_profiles();
  HX_ASSIGN(auto rows, load_usage_rows(call.store, from, to, profiles));
  nlohmann::json report = cost_report(rows, from, to, profiles);
  // The landed records are read from `days` times 86400 seconds before now; the test against
  // `back` stops the unsigned subtraction from wrapping. A failed read counts as no landed goals,
  // so the cost report still comes back, unlike a failed read of the usage rows.
  const uint64_t back = days * 86400;
  std::vector<uint64_t> landed_at;
  for (const auto& g : read_landed_records(call.store, now > back ? now - back : 0).value_or(std::vector<LandedGoal>{}))
    landed_at.push_back(g.at);
  report["series"] = cost_series(rows, landed_at, from, to, now, profiles);
  return report;
}

// Accepts a value that is no object and gives null for it, so calls can be nested:
// `nullable(nullable(report, "spend"), "day")` gives null if either level is missing.
nlohmann::json nullable(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nlohmann::json(nullptr) : *it;
}

// Sorts each record into one of three paths: a hit adds to savings, an agent run adds to the agent
// sums, and everything else is compute. The first two leave the loop early, so their minutes and
// cost can't reach `spent`, `waste` or `elastic`.
nlohmann::json spend_view(const std::vector<core::Record>& records, nlohmann::json api) {
  struct Sum {
    uint64_t runs = 0, minutes = 0, cost = 0;
  };
  // `hours` counts job starts by hour since the epoch, and is kept to find the busiest hour once
  // all records are read.
  struct Elastic {
    uint64_t jobs = 0, minutes = 0, cost = 0;
    std::map<uint64_t, uint64_t> hours;
  };
  Sum spent;
  std::map<std::string, Sum> waste;
  std::map<std::string, Elastic> elastic;
  uint64_t reused = 0, reused_minutes = 0, moot_minutes = 0;
  uint64_t attempts = 0, pushed = 0, agent_minutes = 0, tokens = 0, agent_cost = 0;
  for (const auto& r : records) {
    // A reused result is counted by the minutes it saved; its own minutes and cost are not looked
    // at.
    if (r.kind == core::RunKind::hit) {
      ++reused;
      reused_minutes += r.saved_minutes;
      continue;
    }
    if (r.kind == core::RunKind::agent) {
      ++attempts;
      // Adds the comparison as 0 or 1, so `pushed` is the number of agent attempts that ended
      // green.
      pushed += r.outcome == core::RunOutcome::green;
      agent_minutes += r.minutes;
      // Token counts are optional and come from free-form JSON, so the object, the key and the
      // number's type are each checked; a record lacking any of them still counts as an attempt.
      if (r.agent && r.agent->is_object())
        if (auto t = r.agent->find("tokens"); t != r.agent->end() && t->is_number_unsigned()) tokens += t->get<uint64_t>();
      agent_cost += r.cost_actual;
      continue;
    }
    // Saved minutes count as moot when a superseded run has no backend. There is no `continue`, so
    // the record also goes on to the sums below.
    if (r.outcome == core::RunOutcome::superseded && r.backend.empty()) moot_minutes += r.saved_minutes;
    // Waste is a share of spending, not a separate pot: a wasted run of 10 minutes adds 10 to its
    // class here and 10 to `spent` below. Adding the two totals would count it twice.
    if (r.waste) {
      Sum& w = waste[std::string(base::to_word(*r.waste))];
      ++w.runs, w.minutes += r.minutes, w.cost += r.cost_actual;
    }
    ++spent.runs, spent.minutes += r.minutes, spent.cost += r.cost_actual;
    // Records with a `job` are summed again per backend, on top of `spent`. The hour key is whole
    // hours since the epoch, so starts from 7200 to 10799 share key 2.
    if (r.job) {
      Elastic& e = elastic[r.backend];
      ++e.jobs, e.minutes += r.minutes, e.cost += r.cost_actual;
      ++e.hours[r.started / 3600];
    }
  }
  uint64_t wasted_minutes = 0, wasted_cost = 0;
  nlohmann::json by_class = nlohmann::json::array();
  for (const auto& [cls, w] : waste) {
    wasted_minutes += w.minutes, wasted_cost += w.cost;
    by_class.push_back({{"class", cls}, {"runs", w.runs}, {"minutes", w.minutes}, {"cost_actual", w.cost}});
  }
  nlohmann::json elastic_list = nlohmann::json::array();
  for (const auto& [backend, e] : elastic) {
    // The peak is the largest number of starts within one clock hour, not the number running at
    // once. Starts at 3500, 3700 and 3800 fall into hours 0, 1 and 1, which gives a peak of 2.
    uint64_t peak = 0;
    for (const auto& [hour, n] : e.hours) peak = std::max(peak, n);
    elastic_list.push_back({{"backend", backend},
                            {"jobs", e.jobs},
                            {"billed_minutes", e.minutes},
                            {"cost_actual", e.cost},
                            {"peak_jobs_per_hour", peak}});
  }
  // `money` joins the two separate costs, while its `wasted` is already inside the compute part:
  // with 300 spent, 50 on agents and 40 wasted, `cost_actual` is 350 and `wasted` is 40.
  return nlohmann::json{
      {"compute",
       {{"spent", {{"runs", spent.runs}, {"minutes", spent.minutes}, {"cost_actual", spent.cost}}},
        {"wasted", {{"minutes", wasted_minutes}, {"cost_actual", wasted_cost}, {"by_class", std::move(by_class)}}},
        {"saved", {{"reused", reused}, {"reused_minutes", reused_minutes}, {"moot_minutes", moot_minutes}}}}},
      {"elastic", std::move(elastic_list)},
      {"agents",
       {{"attempts", attempts}, {"pushed", pushed}, {"minutes", agent_minutes}, {"tokens", tokens}, {"cost_actual", agent_cost}}},
      {"money", {{"cost_actual", spent.cost + agent_cost}, {"wasted", wasted_cost}}},
      {"api", std::move(api)}};
}

// Defaults to one day, where `costs`, `whatif` and `advice` default to seven.
Result<nlohmann::json> spend_op(const OpCall& call) {
  HX_ASSIGN(const uint64_t days, days_arg(call.args, 1));
  const uint64_t now = core::now_unix_secs();
  const auto [from, to] = cost_window(days, now);
  HX_ASSIGN(auto records, core::read_usage_records(call.store, from, to));
  // Folding comes before both uses of the records, so the per-repo rows and the view are drawn
  // from the same folded list.
  records = core::fold_usage_records(std::move(records));
  nlohmann::json api = nlohmann::json::object();
  HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
  for (const Repo& repo : repos) {
    auto client = cached_forge_client(*call.ctx.service, repo, repo.shadow);
    // A repo whose client can't be made is left out of `api` and the op goes on; `api_usage_op`
    // reports the reason for such a repo instead. The client is tested before its `forge` pointer
    // is read.
    if (!client || !client->forge) continue;
    // A failed budget report becomes null, and `nullable` then turns it into four null fields, so
    // the repo still appears.
    const nlohmann::json report = client->forge->budget_report().value_or(nlohmann::json(nullptr));
    api[repo.repo] = {{"left", nullable(report, "left")},
                      {"pace", nullable(report, "pace")},
                      {"spend", nullable(nullable(report, "spend"), "day")},
                      {"growing", nullable(report, "growing")}};
  }
  nlohmann::json rows = nlohmann::json::array();
  // The totals are keyed by a tuple of repo, owner and size, so one repo can have several rows.
  for (const auto& [key, t] : core::usage_totals(records))
    rows.push_back({{"repo", std::get<0>(key)},
                    {"owner", std::get<1>(key)},
                    {"size", std::get<2>(key)},
                    {"rollup",
                     {{"minutes", t.minutes},
                      {"saved_minutes", t.saved_minutes},
                      {"runs", t.runs},
                      {"hits", t.hits},
                      {"waste_minutes", t.wasted_minutes},
                      {"agent_attempts", t.agent_runs},
                      {"cost_actual", t.cost}}}});
  return nlohmann::json{{"from", from}, {"rows", std::move(rows)}, {"view", spend_view(records, std::move(api))}};
}

// A `repo` that matches none of the tenant's repos gives an empty list, not an error. A failure in
// one repo's advice ends the whole op, unlike in `api_usage_op`.
Result<nlohmann::json> advice_op(const OpCall& call) {
  HX_ASSIGN(const uint64_t days, days_arg(call.args, 7));
  const auto only = arg_str(call.args, "repo");
  const auto [from, to] = cost_window(days, core::now_unix_secs());
  HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
  nlohmann::json advice = nlohmann::json::array();
  for (const Repo& repo : repos) {
    if (only && repo.repo != *only) continue;
    HX_ASSIGN(std::vector<nlohmann::json> entries, repo_advice(*call.ctx.service, repo, days));
    for (nlohmann::json& e : entries) advice.push_back(std::move(e));
  }
  return nlohmann::json{{"from", from}, {"to", to}, {"advice", std::move(advice)}};
}

// Loads rows the same way as `costs_op`, then leaves the optional `profile` to `what_if_report`,
// which gets an empty optional when none is named.
Result<nlohmann::json> whatif_op(const OpCall& call) {
  HX_ASSIGN(const uint64_t days, days_arg(call.args, 7));
  const auto [from, to] = cost_window(days, core::now_unix_secs());
  const PriceProfiles profiles = builtin_profiles();
  HX_ASSIGN(auto rows, load_usage_rows(call.store, from, to, profiles));
  return what_if_report(rows, from, to, days, arg_str(call.args, "profile"), profiles);
}

Result<nlohmann::json> usage_op(const OpCall& call) {
  HX_ASSIGN(const auto limit, arg_number(call.args, "limit"));
  // Holds the page size to 1..1000 and drops any fraction: 0 gives 1, 2500 gives 1000, and no
  // `limit` gives 500. The remaining arguments go to `usage_listing` untouched.
  const uint64_t n = limit ? static_cast<uint64_t>(std::trunc(std::clamp(*limit, 1.0, 1000.0))) : 500;
  return usage_listing(call.store, call.args, n, builtin_profiles());
}

// Each repo's forge API use: its client's budget (the share of each pool
// left, requests an hour), or why no client could be made; one repo's
// failure does not hide the others.
Result<nlohmann::json> api_usage_op(const OpCall& call) {
  HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
  nlohmann::json out = nlohmann::json::object();
  for (const Repo& repo : repos) {
    nlohmann::json usage;
    // Three outcomes share the `usage` key: a client that failed gives its error, one without a
    // forge gives a fixed message, and otherwise the budget follows, or null if the report fails.
    // The order matters, since `forge` can't be read from a failed client.
    auto client = cached_forge_client(*call.ctx.service, repo, repo.shadow);
    if (!client) usage = {{"error", client.error().to_string()}};
    else if (!client->forge) usage = {{"error", fmt::format("{} has no forge client", repo.repo)}};
    else usage = client->forge->budget_report().value_or(nlohmann::json(nullptr));
    out[repo.repo] = {{"guest", repo.shadow}, {"usage", std::move(usage)}};
  }
  return out;
}

// An op is found by the name in its row, so each handler above needs one; the order of the rows
// differs from that of the functions.
constexpr OpArm kArms[] = {
    {"api_usage", api_usage_op},
    {"costs", costs_op},
    {"whatif", whatif_op},
    {"usage", usage_op},
    {"spend", spend_op},
    {"advice", advice_op},
};

}  // namespace detail_cost_ops

std::span<const OpArm> cost_op_arms() { return detail_cost_ops::kArms; }

}  // namespace halvorix::daemon
