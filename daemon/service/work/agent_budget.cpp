/*
 * Decides whether agents must wait today by setting the limits of the agents file against the
 * agent records in the day's usage ledger, and edits those limits. The limit reader takes an
 * agents file that does not read as empty, while a ledger that does not read makes agents wait as
 * soon as a limit is set. The gate and the health view build their answer with the same function,
 * so they agree on the reasons. The edit uses a strict reader of its own that returns errors. A
 * separate view gathers the pace reports of the forge clients.
 */
#include "daemon/service/work/agent_budget.hpp"

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "core/usage_record.hpp"
#include "daemon/registry.hpp"
#include "forge/forge.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

namespace detail_agent_budget {

// The agents file as an object; anything that does not read is empty.
nlohmann::json agents_file(TenantService& service) {
  auto bytes = seam::store_read(service.tenant_store(), kAgentsKey);
  if (!bytes || !*bytes) return nlohmann::json::object();
  // The last argument turns exceptions off, so a parse failure arrives as a discarded value.
  auto v = nlohmann::json::parse(**bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json::object();
  return v;
}

using base::json_member;
using base::json_whole;

// Why agents wait on the limits with this spend, or none.
std::optional<std::string> gate_text(const AgentBudgetLimits& limits, const Result<AgentSpend>& spend) {
  // Comes before the look at `spend`: with no limit set, a ledger that cannot be read holds nobody
  // back.
  if (!limits.dollars && !limits.tokens && !limits.attempts) return std::nullopt;
  if (!spend)
    return fmt::format("today's agent spend cannot be read ({}): agents wait until it is fixed",
                       spend.error().to_string());
  std::string reasons;
  auto add = [&](std::string text) {
    if (!reasons.empty()) reasons += ", ";
    reasons += text;
  };
  // Reaching a limit is enough: $5.00 spent of $5.00 makes agents wait. Every limit reached is
  // listed, not just the first.
  if (limits.dollars && *limits.dollars <= spend->dollars)
    add(fmt::format("${:.2f} of ${:.2f}", spend->dollars, *limits.dollars));
  if (limits.tokens && *limits.tokens <= spend->tokens) add(fmt::format("{} of {} tokens", spend->tokens, *limits.tokens));
  // A ceiling of 0 is at or below any count, so it holds agents back from the day's first attempt.
  if (limits.attempts && *limits.attempts <= spend->attempts)
    add(fmt::format("{} of the {} attempts the config's ceiling allows", spend->attempts, *limits.attempts));
  if (reasons.empty()) return std::nullopt;
  return fmt::format(
      "agent budget for today is spent; raise it with the set_agent_budget op (dollars=, tokens=) ({}); resets "
      "00:00 UTC",
      reasons);
}

// A count as reports have stored it: a whole number, or a float with no
// fraction ("1500.0") that fits.
std::optional<uint64_t> whole_count(const nlohmann::json& v) {
  if (!v.is_number_float()) return json_whole(v);
  const double d = v.get<double>();
  // The bound is 2^53, up to which a double holds every whole number exactly. The negated range
  // test also turns away NaN, which fails both comparisons. 1500.0 gives 1500; 1500.5 gives none.
  if (!(d >= 0 && d <= 9007199254740992.0) || std::trunc(d) != d) return std::nullopt;
  return uint64_t(d);
}

}  // namespace detail_agent_budget

AgentBudgetLimits agent_budget_limits(TenantService& service) {
  namespace d = detail_agent_budget;
  const nlohmann::json file = d::agents_file(service);
  const nlohmann::json& budget = d::json_member(file, "budget");
  AgentBudgetLimits out;
  const auto& dollars = d::json_member(budget, "dollars");
  // Only a number above 0 in the file overrides the repos. With the file at 0 or without the
  // member, repo budgets of 5 and 7 give a limit of 12; if no repo has one either, dollars stay
  // unlimited.
  if (dollars.is_number() && dollars.get<double>() > 0) {
    out.dollars = dollars.get<double>();
  } else if (auto repos = load_repos(service.tenant_store())) {
    double sum = 0;
    for (const Repo& r : *repos)
      if (r.budget.dollars > 0) sum += r.budget.dollars;  // negative or NaN add nothing
    if (sum > 0) out.dollars = sum;
  }
  // A token budget of 0 means no limit, whereas an `attempts_per_day` of 0 on the next line is
  // kept as a real ceiling.
  if (auto tokens = d::json_whole(d::json_member(budget, "tokens")); tokens && *tokens != 0) out.tokens = tokens;
  out.attempts = d::json_whole(d::json_member(file, "attempts_per_day"));
  return out;
}

Result<AgentSpend> todays_agent_spend(TenantService& service) {
  // Nothing has to reset the spend: a new day names another ledger key, and the sum starts again
  // from there.
  const std::string key = core::usage_day_key(core::format_day(work_now(service)));
  auto bytes = seam::store_read(service.tenant_store(), key);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", key)));
  AgentSpend out;
  // No ledger yet means nothing spent today, which must stay distinct from the read failure above.
  if (!*bytes) return out;
  uint64_t micro = 0;
  for (const core::Record& record : core::usage_lines(**bytes)) {
    if (record.kind != core::RunKind::agent) continue;
    // Costs are added as whole millionths of a dollar and divided once at the end, so no rounding
    // error builds up from record to record: 1500000 becomes 1.5.
    micro += record.cost_actual;
    // A record counts as an attempt even when it carries no usable token count; such a record adds
    // nothing to the tokens.
    ++out.attempts;
    if (record.agent)
      if (auto t = detail_agent_budget::whole_count(base::json_member(*record.agent, "tokens"))) out.tokens += *t;
  }
  out.dollars = double(micro) / 1'000'000.0;
  return out;
}

std::optional<std::string> agent_budget_gate(TenantService& service) {
  const AgentBudgetLimits limits = agent_budget_limits(service);
  // Saves reading the ledger when there is nothing to compare it with. gate_text repeats the test
  // because the view calls it directly.
  if (!limits.dollars && !limits.tokens && !limits.attempts) return std::nullopt;
  return detail_agent_budget::gate_text(limits, todays_agent_spend(service));
}

nlohmann::json agent_budget_view(TenantService& service) {
  // The agents file and today's ledger are read once for the limits, the
  // spend and the gate alike.
  const AgentBudgetLimits limits = agent_budget_limits(service);
  const Result<AgentSpend> read = todays_agent_spend(service);
  const std::optional<std::string> gate = detail_agent_budget::gate_text(limits, read);
  // A ledger that does not read shows as zero spend here. If a limit is set, `reached` is still
  // true and `waiting` carries the error.
  const AgentSpend spend = read.value_or(AgentSpend{});
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json out = nlohmann::json::object();
  out["dollars"] = opt(limits.dollars);
  out["tokens"] = opt(limits.tokens);
  out["attempts_ceiling"] = opt(limits.attempts);
  out["spent"] = {{"dollars", spend.dollars}, {"tokens", spend.tokens}, {"attempts", spend.attempts}};
  out["reached"] = gate.has_value();
  out["waiting"] = opt(gate);
  return out;
}

nlohmann::json forge_budget_view(TenantService& service) {
  // Copies the map so that the lock is let go before the budget_report calls below.
  std::map<std::string, ForgeConnection> clients = *service.forge_clients.lock();
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, client] : clients) {
    if (!client.forge) continue;
    auto report = client.forge->budget_report();
    // A client whose report is missing or has no `pace` object is left out of the answer rather
    // than shown as null.
    if (!report || !report->is_object()) continue;
    auto it = report->find("pace");
    if (it != report->end() && it->is_object()) out[key] = *it;
  }
  return out;
}

Result<nlohmann::json> read_agents_config(const seam::TenantStore& store) {
  auto bytes = seam::store_read(store, kAgentsKey);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("reading {}", kAgentsKey)));
  if (!*bytes) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(**bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(e.what()).context(fmt::format("parsing {}", kAgentsKey)));
  }
}

Status write_agent_budget(const seam::TenantStore& store, std::optional<double> dollars,
                          std::optional<uint64_t> tokens) {
  // Must be the strict reader: agents_file would give an empty object for text that does not
  // parse, and the write below would then wipe the file.
  HX_ASSIGN(nlohmann::json file, read_agents_config(store));
  if (!file.is_object()) file = nlohmann::json::object();
  nlohmann::json budget = nlohmann::json::object();
  // Starts from the stored budget, so a measure not given, and any other member of it, survives
  // the edit.
  if (auto it = file.find("budget"); it != file.end() && it->is_object()) budget = *it;
  if (dollars) {
    // JSON cannot express infinity or NaN, so those remove the limit as 0 does. Once it is
    // removed, agent_budget_limits falls back to the sum of the repo budgets.
    if (std::isfinite(*dollars) && *dollars > 0) budget["dollars"] = *dollars;
    else budget.erase("dollars");
  }
  if (tokens) {
    if (*tokens != 0) budget["tokens"] = *tokens;
    else budget.erase("tokens");
  }
  file["budget"] = std::move(budget);
  return seam::store_write(store, kAgentsKey, file.dump(2) + "\n");
}

Status set_agent_budget(TenantService& service, std::optional<double> dollars, std::optional<uint64_t> tokens) {
  return write_agent_budget(service.tenant_store(), dollars, tokens);
}

}  // namespace halvorix::daemon
