/*
 * Adapts the forge API budget to the client's call seam. A request passes from `admit` to
 * `admit_forge_call` with its class translated, while the other methods read the same `budget_`,
 * so the waits and the report reflect what the admitted calls spent.
 */
#include "forge/budget_share.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::forge {

// The number is carried over as it is, so both enums must keep the same numbering. 3 has no
// CallClass name and arrives only by a cast; 2 stays 2, while 7 becomes routine.
WorkClass work_class_of(CallClass cls) {
  const auto n = static_cast<uint8_t>(cls);
  return n <= 3 ? static_cast<WorkClass>(n) : WorkClass::routine;
}

void BudgetShare::attach(std::string_view api_root, std::string_view token) {
  budget_->join_shared_pools(shared_pools_key(api_root, token));
}

Result<TransportAnswer> BudgetShare::admit(Transport& transport, CallClass cls, std::string_view purpose,
                                           const TransportRequest& request) {
  return admit_forge_call(*budget_, transport, work_class_of(cls), purpose, request);
}

double BudgetShare::pool_left_fraction(std::string_view pool) { return budget_->left_fraction(pool); }

std::optional<ForgeDuration> BudgetShare::longest_pool_hold() { return budget_->longest_cooldown(); }

std::optional<ForgeDuration> BudgetShare::pool_wait(std::string_view pool) {
  // The flag decides, not the seconds: an open pool gives none whatever the count says.
  const auto [seconds, open] = budget_->forge_pool_state(pool);
  if (open) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::optional<nlohmann::json> BudgetShare::report() {
  using json = nlohmann::json;
  constexpr std::string_view pools[] = {"core", "graphql"};
  json left = json::object(), limit = json::object(), pace = json::object();
  for (std::string_view pool : pools) {
    left[std::string(pool)] = budget_->left_fraction(pool);
    const auto [known, n] = budget_->learned_limit(pool);
    // Null keeps a limit not yet learned apart from a real number.
    limit[std::string(pool)] = known ? json(n) : json(nullptr);
    pace[std::string(pool)] = budget_->pool_report(pool);
  }
  json hour = json::object();
  for (const auto& [key, counts] : budget_->ledger_snapshot()) hour[key] = counts_to_json(counts);
  json growing = json::array();
  for (const EndpointGrowth& g : budget_->growing_endpoints()) growing.push_back(growth_to_json(g));
  return json{{"left", budget_->is_shared() ? json(nullptr) : left},
              {"limit", limit},
              {"hour", hour},
              {"spend", {{"hour", budget_->spend_report(1)}, {"day", budget_->spend_report(24)}}},
              {"pace", pace},
              {"growing", growing}};
}

CallBudgetHandle attach_forge_budget(BudgetHandle budget, std::string_view api_root, std::string_view token) {
  // The join must come before the move below gives the handle away.
  budget->join_shared_pools(shared_pools_key(api_root, token));
  return std::make_shared<BudgetShare>(std::move(budget));
}

}  // namespace halvorix::forge
