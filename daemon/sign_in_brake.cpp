/*
 * Counts wrong passwords per pair of scope and name in one locked table, and refuses a new try
 * once recent failures and running checks together reach the limit. `brake_check` books a running
 * check on each pair and hands out a ticket. The ticket then turns those bookings into failures,
 * clears the scope that matched, or gives them back when dropped. A ticket points at its brake, so
 * the brake has to outlive it.
 */
#include "daemon/sign_in_brake.hpp"

#include "daemon/accounts.hpp"

namespace halvorix::daemon {

// Allocated once and never deleted, so tickets still open while the process exits keep a valid
// table.
SignInBrake& sign_in_brake() {
  static auto* brake = new SignInBrake();
  return *brake;
}

void SignInBrake::release(Table& table, const std::vector<Pair>& pairs) {
  for (const auto& pair : pairs) {
    auto it = table.find(pair);
    if (it == table.end()) continue;
    // `succeed` erases a pair even while other tickets hold it, so a late release can meet a
    // missing entry or a count of 0, and subtracting from 0 would wrap.
    if (it->second.inflight > 0) it->second.inflight -= 1;
    if (it->second.inflight == 0 && it->second.fails == 0) table.erase(it);
  }
}

std::optional<SignInBrake::Ticket> SignInBrake::brake_check(const std::vector<std::string>& scopes,
                                                            std::string_view name, Clock::time_point now) {
  if (!check_account_name(name)) return std::nullopt;
  auto table = table_.lock();
  const auto window_open = [&](const Counter& c) { return now - c.at < kWindow; };
  std::erase_if(*table, [&](const auto& kv) { return kv.second.inflight == 0 && !window_open(kv.second); });
  std::vector<Pair> pairs;
  for (const auto& scope : scopes) {
    Pair pair{scope, std::string(name)};
    // A scope given twice is booked once; otherwise one try would use up two.
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
  }
  // All pairs are tested before one is booked, so a refusal here has nothing to undo.
  for (const auto& pair : pairs) {
    auto it = table->find(pair);
    if (it == table->end()) continue;
    const uint32_t recent = window_open(it->second) ? it->second.fails : 0;
    // Three recent failures and two running checks make five, so the next try is refused before
    // either check ends.
    if (recent + it->second.inflight >= kMaxFails) return std::nullopt;
  }
  std::vector<Pair> counted;
  for (const auto& pair : pairs) {
    auto it = table->find(pair);
    if (it == table->end() && table->size() >= max_pairs_) {
      // Only a pair with nothing to remember gives its place: one with
      // recent failures stays, so names made up by the thousand cannot free
      // a braked one. With none such, a new pair waits.
      auto idle = std::find_if(table->begin(), table->end(), [&](const auto& kv) {
        return kv.second.inflight == 0 && (kv.second.fails == 0 || !window_open(kv.second));
      });
      if (idle == table->end()) {
        // Gives back what this call has booked on earlier pairs, since no ticket will exist to do
        // it.
        release(*table, counted);
        return std::nullopt;
      }
      table->erase(idle);
    }
    if (it == table->end()) it = table->emplace(pair, Counter{now, 0, 0}).first;
    // An expired window starts again without its failures, but keeps the running checks, whose
    // tickets will still take them off.
    if (!window_open(it->second)) it->second = Counter{now, 0, it->second.inflight};
    it->second.inflight += 1;
    counted.push_back(pair);
  }
  return Ticket(this, std::move(counted));
}

void SignInBrake::brake_clear(std::string_view scope, std::string_view name) {
  auto table = table_.lock();
  auto it = table->find(Pair{std::string(scope), std::string(name)});
  if (it == table->end()) return;
  // With checks running, the entry stays so that their count is not lost.
  if (it->second.inflight == 0) table->erase(it);
  else it->second.fails = 0;
}

size_t SignInBrake::pairs() const { return table_.lock()->size(); }

SignInBrake::Ticket::~Ticket() {
  if (!brake_) return;
  release(*brake_->table_.lock(), pairs_);
}

void SignInBrake::Ticket::fail() {
  if (!brake_) return;
  auto table = brake_->table_.lock();
  for (const auto& pair : pairs_) {
    auto it = table->find(pair);
    if (it == table->end()) continue;
    // The booking becomes a failure under one lock, so the sum that `brake_check` tests never dips
    // in between.
    it->second.fails += 1;
    if (it->second.inflight > 0) it->second.inflight -= 1;
  }
  brake_ = nullptr;
}

void SignInBrake::Ticket::succeed(std::string_view scope) {
  if (!brake_) return;
  auto table = brake_->table_.lock();
  std::vector<Pair> others;
  for (const auto& pair : pairs_) {
    if (pair.first == scope) table->erase(pair);
    else others.push_back(pair);
  }
  // The other scopes only lose their booking; no failure is counted there.
  release(*table, others);
  brake_ = nullptr;
}

}  // namespace halvorix::daemon
