/*
 * Supplies the budget that meters nothing, and the default report for budgets that keep no
 * figures. A client given the unmetered one runs the same code as with a real budget, since its
 * answers never hold a call back.
 */
#include "forge/call_budget.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::forge {

namespace detail_call_budget {

class Unmetered final : public CallBudget {
 public:
  Result<TransportAnswer> admit(Transport& transport, CallClass, std::string_view,
                                const TransportRequest& request) override {
    return transport.send(request);
  }
  double pool_left_fraction(std::string_view) override { return 1.0; }
  std::optional<ForgeDuration> longest_pool_hold() override { return std::nullopt; }
  std::optional<ForgeDuration> pool_wait(std::string_view) override { return std::nullopt; }
};

}  // namespace detail_call_budget

// None, rather than an empty object, tells callers there is nothing to show.
std::optional<nlohmann::json> CallBudget::report() { return std::nullopt; }

CallBudgetHandle unmetered_budget() { return std::make_shared<detail_call_budget::Unmetered>(); }

}  // namespace halvorix::forge
