/*
 * Compares and sorts offers through positions, leaving the offers themselves in place. Offers and
 * guesses are parallel, so each position used must be valid in both spans. Both sorts use
 * place_offer_order, so the two paths give the same order.
 */
#include "brain/offer_order.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

namespace halvorix::brain {

int total_compare(double a, double b) {
  // Gives NaN a fixed place, where plain < would break the ordering the sort needs. It also puts
  // -0.0 before +0.0.
  const std::strong_ordering o = std::strong_order(a, b);
  if (o < 0) return -1;
  if (o > 0) return 1;
  return 0;
}

// For example, a cost of 100,000 plus 36 seconds (another 100,000) at a 0.5 chance gives 400,000
// micro-dollars.
double cost_per_verdict(const Offer& offer, const Guess& guess) {
  const double time = offer.start_latency + guess.secs;
  const double charge = guess.cost + time * kValueOfTimePerSec;
  // fmax returns the other operand when one is NaN, so a NaN chance becomes the floor.
  return charge / std::fmax(guess.p_judges, kJudgeChanceFloor);
}

bool place_offer_order(std::span<const Offer> offers, std::span<const Guess> guesses, size_t a, size_t b) {
  const Offer& oa = offers[a];
  const Offer& ob = offers[b];
  if (int c = total_compare(cost_per_verdict(oa, guesses[a]), cost_per_verdict(ob, guesses[b]))) return c < 0;
  if (int c = total_compare(oa.start_latency + guesses[a].secs, ob.start_latency + guesses[b].secs)) return c < 0;
  if (oa.backend != ob.backend) return oa.backend < ob.backend;
  return static_cast<uint8_t>(oa.size) < static_cast<uint8_t>(ob.size);
}

void sort_candidates(std::vector<size_t>& candidates, std::span<const Offer> offers, std::span<const Guess> guesses) {
  auto before = [&](size_t a, size_t b) { return place_offer_order(offers, guesses, a, b); };
  if (candidates.size() <= 20) {
    for (size_t i = 1; i < candidates.size(); ++i) {
      const size_t x = candidates[i];
      size_t j = i;
      // Moves x only past candidates it strictly beats, so equal ones keep their order.
      while (j > 0 && before(x, candidates[j - 1])) {
        candidates[j] = candidates[j - 1];
        --j;
      }
      candidates[j] = x;
    }
    return;
  }
  std::stable_sort(candidates.begin(), candidates.end(), before);
}

std::vector<size_t> offer_ranking(std::span<const Offer> offers, std::span<const Guess> guesses) {
  std::vector<size_t> order(offers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  sort_candidates(order, offers, guesses);
  return order;
}

}  // namespace halvorix::brain
