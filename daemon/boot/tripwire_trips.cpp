// The tripwire's judging of a finished job's result: learning a backend's
// failure rate and the spacing of its results, the look-back window, the
// Poisson test that trips an incident, and the canaries of an open incident.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/failure_signature.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/boot/tripwire_state.hpp"

namespace halvorix::daemon::tripwire {

namespace detail_trips {

double weight(uint64_t samples) { return 1.0 / (static_cast<double>(std::min<uint64_t>(samples, 100)) + 20.0); }

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool same_change(const Affected& a, const Affected& b) {
  return a.tenant == b.tenant && a.repo == b.repo && a.from == b.from;
}

uint64_t canary_step(uint64_t window) { return std::max<uint64_t>(1, window / 4); }

// A canary failed the incident's way: the next is put further out, by
// doubling steps capped at 2^10 times the base step.
void put_next_canary_out(Incident& inc, uint64_t now) {
  inc.canary_since.reset();
  inc.canary_fails += 1;
  const uint64_t factor = uint64_t{1} << std::min<uint32_t>(inc.canary_fails, 10);
  inc.canary_after = now + canary_step(inc.window) * factor;
}

void learn_failure(TripRate& rate) {
  rate.fail_rate += weight(rate.samples) * (1.0 - rate.fail_rate);
  rate.samples += 1;
}

void learn_pass(TripRate& rate) {
  rate.fail_rate += weight(rate.samples) * (0.0 - rate.fail_rate);
  rate.samples += 1;
}

// A canary asked for and never answered (its daemon was stopped, say) lets
// the next trip ask again after this long.
constexpr uint64_t kTripCheckSecs = 3600;

// The samples of the window with the signature, taken out of it.
std::vector<Affected> take_samples(std::deque<TripSample>& window, const std::string& signature) {
  std::vector<Affected> taken;
  std::erase_if(window, [&](const TripSample& t) {
    if (t.signature != signature) return false;
    taken.push_back(t.affected);
    return true;
  });
  return taken;
}

}  // namespace detail_trips

uint64_t trip_threshold(double lambda) {
  // P(X >= k) = 1 - sum_{j<k} e^-l l^j / j!, built term by term.
  double term = std::exp(-lambda);  // j = 0
  double below = term;              // sum for j < 1
  for (uint64_t k = 1; k < 10000; ++k) {
    // `below` holds the sum for j < k; add term j = k - 1 when k >= 2.
    if (k >= 2) {
      term *= lambda / static_cast<double>(k - 1);
      below += term;
      double tail = std::max(0.0, 1.0 - below);
      if (tail <= 0.02) return k;
    }
  }
  return 10000;
}

std::optional<TripAnswer> note_job_result(const fs::path& home, std::string_view key, std::string_view display,
                                          uint64_t started, uint64_t now, const Affected& affected,
                                          const std::optional<std::string>& signature) {
  namespace d = detail_trips;
  std::optional<TripAnswer> answer;
  with_tripwire_state(home, true, [&](TripwireState& s) {
    TripRate& rate = s.rates[std::string(key)];
    auto& window = s.windows[std::string(key)];

    // 1. Spacing of results.
    if (rate.last != 0 && now > rate.last)
      rate.gap += d::weight(rate.samples) * (static_cast<double>(now - rate.last) - rate.gap);
    rate.last = now;

    // 2, 3. The window, and the failures that leave it.
    const uint64_t w = static_cast<uint64_t>(std::ceil(10.0 * rate.gap));
    while (!window.empty() && d::since(now, window.front().affected.at) > w) {
      window.pop_front();
      d::learn_failure(rate);
    }

    // 4. An open incident.
    auto& incidents = s.persisted.incidents;
    if (auto it = incidents.find(std::string(key)); it != incidents.end() && it->second.open()) {
      Incident& inc = it->second;
      if (signature && inc.sigs.contains(*signature)) {
        add_affected(inc, affected);
        if (started >= inc.since) d::put_next_canary_out(inc, now);
        answer = TripAnswer{inc.display, inc.since, false, std::nullopt};
        return;
      }
      if (started < inc.since) return;
      // A canary whose result is not the incident's failure clears it.
      inc.cleared = now;
      inc.cleared_by = "canary";
      inc.canary_since.reset();
    }

    // 5. A pass, or a failure without a signature.
    if (!signature) {
      d::learn_pass(rate);
      return;
    }

    // 6. A failure with a signature.
    std::erase_if(window, [&](const TripSample& t) {
      return t.signature == *signature && d::same_change(t.affected, affected);
    });
    TripSample sample{affected, *signature};
    sample.affected.at = now;
    window.push_back(std::move(sample));

    const uint64_t k = trip_threshold(10.0 * rate.fail_rate);
    const auto c = static_cast<uint64_t>(
        std::count_if(window.begin(), window.end(), [&](const TripSample& t) { return t.signature == *signature; }));
    if (c < k) return;

    // The trip waits for its evidence; while one canary is asked for, the
    // reds that follow wait in the window for its answer.
    if (auto it = s.checking.find(key); it != s.checking.end() && d::since(now, it->second) < d::kTripCheckSecs) return;
    s.checking.insert_or_assign(std::string(key), now);
    answer = TripAnswer{std::string(display), 0, false, *signature};
  });
  return answer;
}

TripAnswer confirm_trip(const fs::path& home, std::string_view key, std::string_view display,
                        const std::string& signature, uint64_t now) {
  namespace d = detail_trips;
  TripAnswer answer;
  with_tripwire_state(home, true, [&](TripwireState& s) {
    s.checking.erase(std::string(key));
    const TripRate& rate = s.rates[std::string(key)];
    const uint64_t w = static_cast<uint64_t>(std::ceil(10.0 * rate.gap));
    const uint64_t k = trip_threshold(10.0 * rate.fail_rate);
    // The window's samples of the signature are consumed, and so never enter
    // the failure rate.
    const std::vector<Affected> consumed = d::take_samples(s.windows[std::string(key)], signature);
    auto [it, made] = s.persisted.incidents.try_emplace(std::string(key));
    Incident& inc = it->second;
    if (made) {
      inc.backend = std::string(key);
      inc.display = std::string(display);
    }
    if (made || !inc.open()) {
      inc.since = now;
      inc.n = k;
      inc.window = w;
      inc.canary_after = now + d::canary_step(w);
      inc.canary_fails = 0;
      inc.canary_since.reset();
      inc.cleared.reset();
      inc.cleared_by.reset();
      inc.sigs.clear();
      inc.settled.clear();
      inc.cleared_for.clear();
    }
    inc.sigs.insert(signature);
    for (const auto& a : consumed) add_affected(inc, a);
    answer = TripAnswer{inc.display, inc.since, true, std::nullopt};
  });
  return answer;
}

void dismiss_trip(const fs::path& home, std::string_view key, const std::string& signature) {
  namespace d = detail_trips;
  with_tripwire_state(home, false, [&](TripwireState& s) {
    s.checking.erase(std::string(key));
    TripRate& rate = s.rates[std::string(key)];
    for (size_t n = d::take_samples(s.windows[std::string(key)], signature).size(); n > 0; --n) d::learn_failure(rate);
  });
}

void drop_trip_check(const fs::path& home, std::string_view key) {
  with_tripwire_state(home, false, [&](TripwireState& s) { s.checking.erase(std::string(key)); });
}

bool note_canary(const fs::path& home, std::string_view key, uint64_t now, const std::optional<std::string>& signature) {
  namespace d = detail_trips;
  bool cleared = false;
  with_tripwire_state(home, true, [&](TripwireState& s) {
    auto it = s.persisted.incidents.find(std::string(key));
    if (it == s.persisted.incidents.end() || !it->second.open()) return;
    Incident& inc = it->second;
    const bool alike = signature && std::any_of(inc.sigs.begin(), inc.sigs.end(), [&](const std::string& sig) {
                         return core::signatures_share_part(sig, *signature);
                       });
    if (alike) {
      d::put_next_canary_out(inc, now);
      return;
    }
    inc.canary_since.reset();
    inc.cleared = now;
    inc.cleared_by = "canary";
    cleared = true;
  });
  return cleared;
}

}  // namespace halvorix::daemon::tripwire
