#pragma once
// The brake on wrong passwords: five wrong tries of a name in one place
// (a tenant, or the hub) make it wait until five minutes after the first of
// them. Process-wide and in memory only. The sign-in pages wrap every
// password check in a ticket: brake_check before it, then fail, succeed or
// dropping the ticket (no verdict) after it. Checks still running count, so
// tries sent at once are braked before any of them ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

class SignInBrake {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMaxFails = 5;
  static constexpr std::chrono::seconds kWindow{300};
  static constexpr size_t kMaxPairs = 4096;

  using Pair = std::pair<std::string, std::string>;  // (scope, name)

  // The pairs one check counted, each holding one check in flight; ended
  // once, by fail, succeed or its end.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : brake_(std::exchange(other.brake_, nullptr)), pairs_(std::move(other.pairs_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // The password was wrong everywhere.
    void fail();
    // The password was right in `scope`: that scope's wrong tries go.
    void succeed(std::string_view scope);

   private:
    friend class SignInBrake;
    Ticket(SignInBrake* brake, std::vector<Pair> pairs) : brake_(brake), pairs_(std::move(pairs)) {}
    SignInBrake* brake_;
    std::vector<Pair> pairs_;
  };

  explicit SignInBrake(size_t max_pairs = kMaxPairs) : max_pairs_(max_pairs) {}

  // A ticket for trying `name` in each of `scopes`, or none: the name breaks
  // the account name rule, is braked in one of them, or the table is full of
  // pairs with checks running or recent failures.
  std::optional<Ticket> brake_check(const std::vector<std::string>& scopes, std::string_view name,
                                    Clock::time_point now);
  std::optional<Ticket> brake_check(const std::vector<std::string>& scopes, std::string_view name) {
    return brake_check(scopes, name, Clock::now());
  }
  // Forgets the pair's wrong tries (after a password reset).
  void brake_clear(std::string_view scope, std::string_view name);
  size_t pairs() const;

 private:
  struct Counter {
    Clock::time_point at;
    uint32_t fails = 0;
    uint32_t inflight = 0;
  };
  using Table = std::map<Pair, Counter>;
  static void release(Table& table, const std::vector<Pair>& pairs);

  size_t max_pairs_;
  mutable bound::Guarded<Table> table_{bound::leaf_lock_level};
};

// The process's one brake.
SignInBrake& sign_in_brake();

}  // namespace halvorix::daemon
