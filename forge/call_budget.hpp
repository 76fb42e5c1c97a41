#pragma once
// What the GitHub client asks of the forge API budget kept for its API root
// and token. Every GitHub request goes through `admit` with its class of work
// and its purpose: the budget decides whether it goes now, sends it through
// the transport, learns from the rate headers and counts it, or refuses it
// with a text that says why. The budget proper implements this interface;
// `unmetered_budget` sends every call straight through (the command line's
// one-off calls, and clients made before a budget is opened).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "forge/transport.hpp"

namespace halvorix::forge {

// The class of work of a budgeted call.
enum class CallClass : uint8_t {
  critical = 0,    // landing and reporting writes, setup changes
  routine = 1,     // reads of the merge queue, small writes
  background = 2,  // the check states of a commit
};

class CallBudget {
 public:
  virtual ~CallBudget() = default;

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
};

using CallBudgetHandle = std::shared_ptr<CallBudget>;

// Sends every call through the transport unchanged; no pool is ever held.
CallBudgetHandle unmetered_budget();

}  // namespace halvorix::forge
