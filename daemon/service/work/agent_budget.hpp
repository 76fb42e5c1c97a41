#pragma once
// The tenant's daily agent budget (dollars, tokens, attempts), what agents
// spent today by the usage ledger, whether agents must wait on it, and the
// `agent_budget` and `forge_budget` views of the `health` answer.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The agents file of the tenant's store.
inline constexpr std::string_view kAgentsKey = "config/agents.json";

struct AgentBudgetLimits {
  std::optional<double> dollars;
  std::optional<uint64_t> tokens;
  std::optional<uint64_t> attempts;
};

struct AgentSpend {
  double dollars = 0;
  uint64_t tokens = 0;
  uint64_t attempts = 0;
};

// The agents file's `budget` (dollars, else the repos' budgets summed;
// tokens) and `attempts_per_day`. Never fails: what does not read is absent.
AgentBudgetLimits agent_budget_limits(TenantService& service);
// Today's (UTC, by the work clock) usage records of kind agent, summed.
Result<AgentSpend> todays_agent_spend(TenantService& service);
// Why agents wait on the agent budget, or none.
std::optional<std::string> agent_budget_gate(TenantService& service);
// {dollars, tokens, attempts_ceiling, spent, reached, waiting}.
nlohmann::json agent_budget_view(TenantService& service);
// The pace of every cached forge client's budget, by cache key.
nlohmann::json forge_budget_view(TenantService& service);

// The agents file as it stands: an empty object when absent; "reading {}"
// around a store failure, "parsing {}" around JSON that does not parse.
Result<nlohmann::json> read_agents_config(const seam::TenantStore& store);
// The edit of `set_agent_budget`: `budget.dollars` above 0 is set, 0 or
// less removed; `budget.tokens` other than 0 set, 0 removed; a measure not
// given is left. Every other member of the file stays; a file that does
// not read is never overwritten.
Status write_agent_budget(const seam::TenantStore& store, std::optional<double> dollars,
                          std::optional<uint64_t> tokens);
Status set_agent_budget(TenantService& service, std::optional<double> dollars, std::optional<uint64_t> tokens);

}  // namespace halvorix::daemon
