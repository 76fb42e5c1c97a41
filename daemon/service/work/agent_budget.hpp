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

// `set_agent_budget`: writes `budget.dollars` and `budget.tokens` of the
// agents file, keeping its other members; 0 clears a measure, none leaves it.
Status set_agent_budget(TenantService& service, std::optional<double> dollars, std::optional<uint64_t> tokens);

}  // namespace halvorix::daemon
