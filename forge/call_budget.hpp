#pragma once
// What the GitHub client asks of the forge API budget kept for its API root
// and token. Every GitHub request goes through `admit` with its class of work
// and its purpose: the budget decides whether it goes now, sends it through
// the transport, learns from the rate headers and counts it, or refuses it
// with a text that says why. The budget proper implements this interface;
// `unmetered_budget` sends every call straight through, for callers that ask
// for no metering by name. A GitHub client made without a budget meters
// itself on a budget of its own (see github_client.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// The class of work of a budgeted call.
enum class CallClass : uint8_t {
  critical = 0,    // landing and reporting writes, setup changes
  routine = 1,     // reads of the merge queue, small writes
  background = 2,  // the check states of a commit
};

// The calls an hour a GitHub token is allowed before the forge says otherwise.
inline constexpr uint32_t github_hourly_calls = 5000;

class CallBudget {
 public:
  virtual ~CallBudget() = default;

  // Joins the pools kept for a client's (API root, token) pair, shared by
  // every client of the pair in this process; each client calls it as it is
  // made. A budget that keeps no pools has nothing to join.
  virtual void attach(std::string_view api_root, std::string_view token) {
    (void)api_root;
    (void)token;
  }

  // The road of every budgeted call. The answer of any status, or the
  // budget's refusal, or the transport's error as it stands.
  virtual Result<TransportAnswer> admit(Transport& transport, CallClass cls, std::string_view purpose,
                                        const TransportRequest& request) = 0;
  // Calls remaining in a pool ("core" or "graphql") over its limit; 1.0 when
  // the limit is unknown.
  virtual double pool_left_fraction(std::string_view pool) = 0;
  // The longest remaining hold among the pools; none when nothing is held.
  virtual std::optional<ForgeDuration> longest_pool_hold() = 0;
  // How long a call of the pool must wait now; none when it may go.
  virtual std::optional<ForgeDuration> pool_wait(std::string_view pool) = 0;
  // The report of the budget for people and the API; none when it keeps
  // no figures.
  virtual std::optional<nlohmann::json> report();
};

using CallBudgetHandle = std::shared_ptr<CallBudget>;

// Sends every call through the transport unchanged; no pool is ever held.
CallBudgetHandle unmetered_budget();

}  // namespace halvorix::forge
