#pragma once
// The forge API budget behind the GitHub client's CallBudget seam: every
// request of the client goes through admit_forge_call with the client's class
// of work and its purpose word as the endpoint label.
//
//   auto budget = new_forge_budget(5000, home / "forge-budget");
//   auto client = github_with_roots(root, web, token, transport,
//                                   attach_forge_budget(budget, root, token));

#include <string_view>

#include "forge/budget.hpp"
#include "forge/call_budget.hpp"

namespace halvorix::forge {

class BudgetShare final : public CallBudget {
 public:
  explicit BudgetShare(BudgetHandle budget) : budget_(std::move(budget)) {}

  void attach(std::string_view api_root, std::string_view token) override;
  Result<TransportAnswer> admit(Transport& transport, CallClass cls, std::string_view purpose,
                                const TransportRequest& request) override;
  double pool_left_fraction(std::string_view pool) override;
  std::optional<ForgeDuration> longest_pool_hold() override;
  // The harvest pace of the pool: none while a harvest call may go.
  std::optional<ForgeDuration> pool_wait(std::string_view pool) override;
  // "left" (each pool's remaining fraction; null while the budget is
  // shared), "limit" (null for a pool whose limit is not learned yet),
  // "hour" (the hourly ledger), "spend" (the last hour and day), "pace"
  // (each pool's report) and "growing" (the endpoints that grow).
  std::optional<nlohmann::json> report() override;

  const BudgetHandle& budget() const { return budget_; }

 private:
  BudgetHandle budget_;
};

// The client's class as the budget's: critical, routine, background (bulk),
// and 3 for history harvesting; any other number is routine work.
WorkClass work_class_of(CallClass cls);

// Joins the budget to the shared pools of the API root and token and gives it
// as the client's seam.
CallBudgetHandle attach_forge_budget(BudgetHandle budget, std::string_view api_root, std::string_view token);

}  // namespace halvorix::forge
