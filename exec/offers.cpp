/*
 * Ranks offers by cost plus the value of the time they take, scaled up by the chance that the
 * machine is taken back. rank_offers builds this default ranking first; a given brain gets it as
 * its prior and has the last word. Apart from that, a locked map from key to end time, shared by
 * the whole process, lets callers wait a bounded time for a better slot.
 */
#include "exec/offers.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "bound/guarded.hpp"
#include "exec/chooser_numbers.hpp"

namespace halvorix::exec {

namespace detail_offers {

double total_secs(const Offer& o) { return o.start_latency + o.run_secs; }

// Runs from 1 without risk towards 2.5 near certain loss: a chance of 0.2 gives 1.3.
double risk_factor(const Offer& o) { return 1 + 1.5 * interruption_chance(o); }

std::string price_text(const Offer& o, uint64_t micros) {
  return o.price_unknown ? std::string("price unknown") : money_text(micros);
}

std::string risk_text(const Offer& o) {
  const double p = interruption_chance(o);
  // Written as !(p > 0) so that a not-a-number yields no text either.
  if (!o.market || !(p > 0)) return {};
  return fmt::format(", may be taken back ({:.1f}% over its run: {} at risk)", p * 100,
                     price_text(o, ceil_count((1 + 1.5 * p) * double(o.cost))));
}

bool passes_spot(const ChoiceRequest& r, const Offer& o, ChoiceBrain* brain) {
  // The spot rule binds only steady requests, and of their offers only the interruptible ones.
  if (!r.demand.steady || !o.market) return true;
  return spot_fit_by(brain, r.demand.p90, o.interruptions_per_hour, o.observed_hours).verdict == SpotVerdict::fits;
}

bound::Guarded<std::map<std::string, uint64_t, std::less<>>>& holds() {
  // Never deleted, so the map still works while other statics are destroyed at exit.
  static auto* h = new bound::Guarded<std::map<std::string, uint64_t, std::less<>>>(bound::leaf_lock_level);
  return *h;
}

}  // namespace detail_offers

double policy_wait_value_per_hour(const PlacementPolicy& policy) {
  if (!policy.wait_value_per_hour) return kDefaultWaitValuePerHour;
  const double v = *policy.wait_value_per_hour;
  return v > 0 ? v : 0;
}

// At 10 an hour this is 10 * 1e6 / 3600, about 2778 a second.
double wait_value_per_second(double per_hour) { return per_hour * 1e6 / 3600; }

double interruption_chance(const Offer& o) {
  if (!o.market) return 0;
  // Assumes a constant rate: 3600 s at 0.1 interruptions an hour gives 1 - e^-0.1, about 0.095.
  return 1 - std::exp(-at_least(o.start_latency + o.run_secs, 0) * at_least(o.interruptions_per_hour, 0) / 3600);
}

int offer_order(const Offer& a, const Offer& b, double wait_per_second) {
  using namespace detail_offers;
  // Without a known price the score means nothing, so such an offer goes last however quick it is.
  if (a.price_unknown != b.price_unknown) return a.price_unknown ? 1 : -1;
  const double sa = risk_factor(a) * (double(a.cost) + wait_per_second * total_secs(a));
  const double sb = risk_factor(b) * (double(b.cost) + wait_per_second * total_secs(b));
  if (int c = total_compare(sa, sb)) return c;
  return total_compare(total_secs(a), total_secs(b));
}

std::string offer_summary(const Offer& o) {
  using namespace detail_offers;
  return fmt::format("{} ({}) {:.0f} s {}{}", o.backend, size_class_word(o.size), total_secs(o), price_text(o, o.cost),
                     risk_text(o));
}

RankAnswer default_rank(double wait_value_per_hour, const ChoiceRequest& request, std::span<const Offer> offers,
                        ChoiceBrain* brain) {
  using namespace detail_offers;
  const double per_second = wait_value_per_second(wait_value_per_hour);
  RankAnswer answer;
  for (size_t i = 0; i < offers.size(); ++i)
    if (passes_spot(request, offers[i], brain)) answer.order.push_back(i);
  // `order` holds indexes into `offers`, and the stable sort leaves level offers in the order they
  // were given.
  std::stable_sort(answer.order.begin(), answer.order.end(),
                   [&](size_t a, size_t b) { return offer_order(offers[a], offers[b], per_second) < 0; });
  // Every offer may have been filtered out; front() below needs at least one.
  if (answer.order.empty()) return answer;
  const Offer& first = offers[answer.order.front()];
  answer.why = fmt::format("now ({}): done in {:.0f} s for {}{}", size_class_word(first.size), total_secs(first),
                           price_text(first, first.cost), risk_text(first));
  for (size_t k = 1; k < answer.order.size(); ++k) {
    answer.why += k == 1 ? " vs " : ", ";
    answer.why += offer_summary(offers[answer.order[k]]);
  }
  return answer;
}

RankAnswer rank_offers(ChoiceBrain* brain, double wait_value_per_hour, const ChoiceRequest& request,
                       std::span<const Offer> offers) {
  RankAnswer prior = default_rank(wait_value_per_hour, request, offers, brain);
  if (!brain) return prior;
  return brain->decide(request, offers, prior);
}

bool hold_for_better_slot(std::string_view key, uint64_t now, double secs) {
  auto h = detail_offers::holds().lock();
  auto it = h->find(key);
  if (it == h->end()) {
    // `secs` counts only here; later calls cannot stretch a running hold. With now 100 and secs
    // 2.5 the end is 103, so 102 is still held and 103 is not.
    const uint64_t end = plus_capped(now, ceil_count(secs));
    // A hold of zero length is not stored and answers false at once.
    if (now < end) h->emplace(std::string(key), end);
    return now < end;
  }
  const bool held = now < it->second;
  // Once dropped, the key is unknown again, so another call starts a new hold.
  if (!held) h->erase(it);
  return held;
}

void forget_better_slot(std::string_view key) {
  auto h = detail_offers::holds().lock();
  if (auto it = h->find(key); it != h->end()) h->erase(it);
}

}  // namespace halvorix::exec
