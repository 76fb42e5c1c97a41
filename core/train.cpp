/*
 * Plans which prefixes of a queue of changes to run next, from the state of each position and a
 * model of how likely each change is to pass. zazo_train is the entry for a whole plan: it finds
 * the last passed prefix and the first failure after it, then either narrows that failure down or
 * asks choose_batches for new batches. A batch is weighed by the changes it should land against
 * the rounds it should cost, bisection after a failure included. Positions count from 1, so
 * position k is states[k - 1], and a base is the last position already settled. Nothing is kept
 * between calls.
 */
#include "core/train.hpp"

#include "core/text_helpers.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace halvorix::core {

namespace detail_train {

// The clamped chance that the change at position k (from 1) passes.
inline double chance_at(const PassModel& m, TrainPosition k) {
  if (m.pass_chances.empty()) return 1.0;
  size_t i = std::min(k - 1, m.pass_chances.size() - 1);
  return std::clamp(m.pass_chances[i], 0.0, 1.0);
}

// P(after + 1 .. through), multiplied left to right. Every running product in
// this file multiplies in the same order, so equal ranges give equal reals.
inline double product(const PassModel& m, TrainPosition after, TrainPosition through) {
  double p = 1.0;
  for (TrainPosition k = after + 1; k <= through; ++k) p *= chance_at(m, k);
  return p;
}

// The split factor of a bisection with `width` runs at once.
inline size_t split_factor(size_t width) {
  return (width == SIZE_MAX ? width - 1 : std::max<size_t>(width, 1)) + 1;
}

// Rounds of bisection to isolate one failure in a batch of `size`: the
// batch is split into g parts until one change is left, so the rounds are
// the least r with g^r >= size.
inline size_t rounds_for(size_t size, size_t width) {
  size_t g = split_factor(width);
  size_t reach = 1, rounds = 0;
  while (reach < size) {
    // The product stops at SIZE_MAX instead of wrapping, which could keep `reach` below `size`.
    // For size 10 and width 2, reach goes 1, 3, 9, 27, so 3 rounds; sizes 0 and 1 need none.
    reach = reach > SIZE_MAX / g ? SIZE_MAX : reach * g;
    ++rounds;
  }
  return rounds;
}

// Rounds for sizes 1, 2, 3, ... asked in ascending order, without a division.
class AscendingRounds {
 public:
  explicit AscendingRounds(size_t width) : g_(split_factor(width)) {}
  // The reach only grows, so asking for a smaller size after a larger one would return too many
  // rounds.
  size_t at(size_t size) {
    while (reach_ < size) {
      reach_ = reach_ > SIZE_MAX / g_ ? SIZE_MAX : reach_ * g_;
      ++rounds_;
    }
    return rounds_;
  }

 private:
  size_t g_;
  size_t reach_ = 1;
  size_t rounds_ = 0;
};

// Expected landed changes over expected rounds: one round for the batch itself plus, with chance 1
// - p, the bisection. Four changes with p = 0.8 and 2 rounds score 3.2 / 1.4, about 2.29.
inline double score_with(double p, size_t size, size_t rounds) {
  return p * static_cast<double>(size) / ((1.0 - p) * static_cast<double>(rounds) + 1.0);
}

inline double score_of(double p, size_t size, size_t width) {
  return score_with(p, size, rounds_for(size, width));
}

// d = P(base+1..from), e = P(from+1..to), p = P(base+1..to).
inline bool pays(const PassModel& m, double d, double e, double p, size_t size, size_t width) {
  double rounds = static_cast<double>(rounds_for(size, width));
  return p * static_cast<double>(size) > (d * (1.0 - e) * rounds + 1.0) * m.probe_threshold;
}

struct BestSize {
  size_t size = 1;
  double score = 0;
};

// The batch size after `base` with the best score; the shortest of nearly
// equal sizes wins. A batch's score is at most P x size, so once
// P(base+1..base+s) x (n - base) cannot beat the best, no longer size can.
inline BestSize best_size(const PassModel& m, TrainPosition base, size_t n, size_t width) {
  AscendingRounds rounds(width);
  double p = chance_at(m, base + 1);
  BestSize best{1, score_with(p, 1, rounds.at(1))};
  const double most = static_cast<double>(n - base);
  for (size_t s = 2; base + s <= n; ++s) {
    p *= chance_at(m, base + s);
    if (!(p * most > best.score + 1e-12)) break;
    double sc = score_with(p, s, rounds.at(s));
    if (sc > best.score + 1e-12) best = {s, sc};
  }
  return best;
}

inline size_t count_in_flight(std::span<const PositionState> states) {
  size_t n = 0;
  for (PositionState s : states)
    if (position_in_flight(s)) ++n;
  return n;
}

// Runs that can go at once: the slots and the runs in flight.
inline size_t width_of(size_t slots, size_t flying) {
  return slots > SIZE_MAX - flying ? SIZE_MAX : slots + flying;
}

}  // namespace detail_train

// A chance of 0 for every change gives each batch size a score of 0, so best_size stays at 1. The
// threshold of minus infinity makes the test for running the first change alone always succeed,
// and speculation is off.
PassModel default_pass_model() {
  return PassModel{{0.0}, -std::numeric_limits<double>::infinity(), false};
}

double pass_chance(const PassModel& model, TrainPosition after, TrainPosition through) {
  return detail_train::product(model, after, through);
}

BatchScore batch_score(const PassModel& model, TrainPosition base, TrainPosition end, size_t width) {
  // An end at or before the base gives size 0, and with it a score of 0, instead of a wrapped
  // difference.
  size_t size = end > base ? end - base : 0;
  double p = detail_train::product(model, base, end);
  double rounds = static_cast<double>(detail_train::rounds_for(size, width));
  double landed = p * static_cast<double>(size);
  return BatchScore{landed / ((1.0 - p) * rounds + 1.0), landed, rounds, 1.0};
}

bool worth_extending(const PassModel& model, TrainPosition base, size_t width, TrainPosition from,
                     TrainPosition to) {
  double d = detail_train::product(model, base, from);
  double e = detail_train::product(model, from, to);
  // Multiplied afresh from the base instead of as d * e, because another order of multiplication
  // can round differently from the running products in choose_batches.
  double p = detail_train::product(model, base, to);
  return detail_train::pays(model, d, e, p, to > from ? to - from : 0, width);
}

TrainPosition nearest_in_flight(std::span<const PositionState> states, TrainPosition base, size_t size) {
  size_t n = states.size();
  TrainPosition t = std::min(n, base + size);
  size_t half = size / 2;
  // The window reaches half a size to each side of the wished end `t`, but never down to base + 1,
  // which choose_batches decides on separately. With size 1 it is empty and `t` is returned.
  TrainPosition lo = std::max(t > half ? t - half : 0, base + 2);
  TrainPosition hi = std::min(n, t + half);
  if (lo > hi) return t;
  // Runs being judged or asked for win over waiting ones anywhere in the window. For base 0, size
  // 4 and 10 states the window is 2 to 6 around 4; if 3 and 5 both qualify, 5 wins as the larger.
  auto running = nearest_accepted_index<TrainPosition>(lo, hi, lo, t, [&](TrainPosition k) {
    PositionState s = states[k - 1];
    return s == PositionState::Judging || s == PositionState::Asked;
  });
  if (running) return *running;
  // A waiting position is accepted only at or beyond the wished end, so it can lengthen the batch
  // but not shorten it. Without one, `t` is returned whatever its state.
  auto waiting = nearest_accepted_index<TrainPosition>(lo, hi, t, t, [&](TrainPosition k) {
    return states[k - 1] == PositionState::WaitingToStart;
  });
  return waiting ? *waiting : t;
}

std::vector<std::pair<size_t, double>> score_batch_sizes(std::span<const size_t> sizes, TrainPosition base,
                                                         size_t width, const PassModel& model) {
  // scored_values passes the base twice and then the base plus the size, so the first argument is
  // not needed.
  return scored_values(sizes, base, [&](TrainPosition, TrainPosition from, TrainPosition to) {
    return batch_score(model, from, to, width).score;
  });
}

std::vector<std::pair<size_t, double>> batch_alternatives(const PassModel& model, TrainPosition base,
                                                          size_t n, size_t size, size_t width) {
  // The chosen size comes first, then 1 and its double where they fit and are not repeats. Base 2,
  // n 10 and size 4 give 4, 1 and 8; size 5 gives only 5 and 1, since 2 + 10 passes the end.
  size_t sizes[3];
  size_t count = 0;
  sizes[count++] = size;
  if (size != 1 && base + 1 <= n) sizes[count++] = 1;
  if (size != 0 && base + 2 * size <= n) sizes[count++] = 2 * size;
  return score_batch_sizes(std::span<const size_t>(sizes, count), base, width, model);
}

BatchChoice choose_batches(std::span<const PositionState> states, TrainPosition base,
                           const PassModel& model, size_t slots) {
  using detail_train::chance_at;
  const size_t n = states.size();
  const TrainPosition G = base;
  BatchChoice out;
  if (G >= n) return out;
  const size_t flying = detail_train::count_in_flight(states);
  const size_t width = detail_train::width_of(slots, flying);
  auto state = [&](TrainPosition k) { return states[k - 1]; };

  const auto best = detail_train::best_size(model, G, n, width);
  const size_t e = best.size;
  const double D = best.score;

  // Prefixes already in flight that stay (filled by index, as no more can
  // stay than are in flight).
  std::vector<TrainPosition> kept(flying);
  size_t kept_count = 0;
  double pG = 1.0;     // P(G+1 .. k)
  double d_m = 1.0;    // P(G+1 .. m)
  double e_run = 1.0;  // P(m+1 .. k)
  TrainPosition m = G;
  for (TrainPosition k = G + 1; k <= n; ++k) {
    double c = chance_at(model, k);
    pG *= c;
    e_run *= c;
    // The products above must take in this position even though it cannot be kept here: whether G
    // + 1 runs alone is settled after the loop.
    if (k < G + 2) continue;
    PositionState s = state(k);
    if (s != PositionState::Judging && s != PositionState::Asked) continue;
    bool keep;
    if (kept_count == 0) {
      // The first prefix is dropped only if it is merely asked for, longer than the best size and
      // not better than the best score. One already being judged is kept whatever its length.
      bool drop = k - G > e && detail_train::score_of(pG, k - G, width) < D + 1e-12 &&
                  s == PositionState::Asked;
      keep = !drop;
    } else if (s == PositionState::Judging) {
      keep = true;
    } else {
      // A later asked prefix must pay as an extension of the last kept one, m: d_m covers the
      // changes up to m and e_run those after it.
      keep = model.speculate && detail_train::pays(model, d_m, e_run, pG, k - m, width);
    }
    if (keep) {
      kept[kept_count++] = k;
      // The kept prefix becomes the new start for extensions, so e_run begins again at 1 while pG
      // goes on from G.
      m = k;
      d_m = pG;
      e_run = 1.0;
    }
  }

  kept.resize(kept_count);
  const TrainPosition h = kept.empty() ? nearest_in_flight(states, G, e) : kept.front();
  // The difference is the chance that the first change passes but the batch through h does not,
  // which is when a run of its own helps. With chances 0.9 and 0.5 and h at G + 2 it is 0.9 - 0.45
  // = 0.45.
  if (G + 1 < h &&
      model.probe_threshold < chance_at(model, G + 1) - detail_train::product(model, G, h))
    out.positions.push_back(G + 1);
  if (kept.empty()) out.positions.push_back(h);
  else out.positions.insert(out.positions.end(), kept.begin(), kept.end());

  if (model.speculate) {
    size_t listed_idle = 0;
    for (TrainPosition k : out.positions)
      if (!position_in_flight(state(k))) ++listed_idle;
    // Listed positions without a run use up slots first; the rest is what extensions may start.
    // Those already in flight cost nothing.
    size_t budget = slots > listed_idle ? slots - listed_idle : 0;
    TrainPosition at = out.positions.back();
    double d = detail_train::product(model, G, at);
    while (at < n) {
      size_t o = detail_train::best_size(model, at, n, width).size;
      TrainPosition x = nearest_in_flight(states, at, o);
      // p continues from d so that it is multiplied in the same order as a product taken from G,
      // while ext covers only the new part.
      double ext = 1.0, p = d;
      for (TrainPosition k = at + 1; k <= x; ++k) {
        double c = chance_at(model, k);
        ext *= c;
        p *= c;
      }
      // The first extension that does not pay ends the search, as does one that needs a slot when
      // none is left; farther ones would have to build on it.
      if (!detail_train::pays(model, d, ext, p, x - at, width)) break;
      bool flying = position_in_flight(state(x));
      if (!flying && budget == 0) break;
      if (!flying) --budget;
      out.positions.push_back(TrainPosition{x});
      at = x;
      d = p;
    }
  }
  // Measured to h, the end of the first batch, even when G + 1 is listed before it.
  out.first_batch = h - G;
  return out;
}

TrainZazo zazo_train(std::span<const PositionState> states, size_t slots, const PassModel& model) {
  const size_t n = states.size();
  auto state = [&](TrainPosition k) { return states[k - 1]; };
  TrainZazo z;

  // L is the highest passed position. Its run covered everything before it, so runs in flight
  // below it are cancelled as no longer needed.
  TrainPosition L = 0;
  for (TrainPosition k = n; k >= 1; --k)
    if (state(k) == PositionState::Passed) {
      L = k;
      break;
    }
  if (L > 0) z.landable_through = L;
  for (TrainPosition k = 1; k < L; ++k)
    if (position_in_flight(state(k))) z.to_cancel.push_back(k);

  // Only failures above L count, since the pass at L outweighs any failure below it. R is the
  // first of them, and 0 means there is none.
  TrainPosition R = 0;
  for (TrainPosition k = L + 1; k <= n; ++k)
    if (state(k) == PositionState::Failed) {
      R = k;
      break;
    }

  if (R > 0) {
    for (TrainPosition k = R + 1; k <= n; ++k)
      if (position_in_flight(state(k))) z.to_cancel.push_back(k);
    // The failing change lies above the highest prefix known to pass and at or below R. If those
    // two are neighbours, R itself is the culprit.
    TrainPosition low = L;
    bool flying_between = false;
    for (TrainPosition k = L + 1; k < R; ++k)
      if (state(k) == PositionState::PassedNotLanding) low = k;
    if (low + 1 == R) {
      z.culprit = R;
    } else {
      z.bisect = std::pair{low, R};
      std::vector<TrainPosition> candidates;
      for (TrainPosition k = low + 1; k < R; ++k) {
        if (position_in_flight(state(k))) flying_between = true;
        if (state(k) == PositionState::Untested) candidates.push_back(k);
      }
      // With no slots and nothing running between low and R, one probe is still planned, since the
      // bisection would otherwise stand still. If something is running there, 0 slots start
      // nothing.
      size_t probes = slots;
      if (slots <= 1 && !flying_between) probes = 1;
      if (!candidates.empty()) {
        if (probes < R - low - 1) {
          for (size_t j = 1; j <= probes; ++j) {
            // The targets divide the gap evenly: low 0, R 9 and 2 probes give 3 and 6. Each goes
            // to the nearest untested position, the lower one on a tie, so with 2, 4 and 6
            // untested the picks are 2 and 6.
            TrainPosition target = low + j * (R - low) / (probes + 1);
            auto it = std::lower_bound(candidates.begin(), candidates.end(), target);
            TrainPosition pick;
            if (it == candidates.end()) {
              pick = candidates.back();
            } else if (it == candidates.begin() || *it == target) {
              pick = *it;
            } else {
              TrainPosition before = *(it - 1);
              pick = target - before <= *it - target ? before : *it;
            }
            z.to_start.push_back(pick);
          }
          std::sort(z.to_start.begin(), z.to_start.end());
          // Two targets can fall on the same candidate when few are untested, so repeats are
          // removed.
          z.to_start.erase(std::unique(z.to_start.begin(), z.to_start.end()), z.to_start.end());
        } else {
          z.to_start = std::move(candidates);
        }
      }
    }
  } else {
    // Prefixes that passed without landing count as settled, so new batches start after the
    // highest of them.
    TrainPosition G = L;
    for (TrainPosition k = L + 1; k <= n; ++k)
      if (state(k) == PositionState::PassedNotLanding) G = k;
    BatchChoice choice = choose_batches(states, G, model, slots);
    // The same sum as in choose_batches, so the alternatives are scored with the width the choice
    // was made with.
    const size_t width = detail_train::width_of(slots, detail_train::count_in_flight(states));
    if (choice.first_batch > 0)
      z.alternatives = batch_alternatives(model, G, n, choice.first_batch, width);
    z.first_batch = choice.first_batch;
    std::vector<TrainPosition> chosen = choice.positions;
    // Sorted because the binary search below relies on it.
    std::sort(chosen.begin(), chosen.end());
    for (TrainPosition k : chosen)
      if (state(k) == PositionState::Asked || state(k) == PositionState::Untested)
        z.to_start.push_back(k);
    std::vector<TrainPosition> run = chosen;
    for (TrainPosition k = G + 1; k <= n; ++k) {
      PositionState s = state(k);
      if (!position_in_flight(s) || std::binary_search(chosen.begin(), chosen.end(), k)) continue;
      // choose_batches keeps every judged prefix from G + 2 on, so only G + 1 can arrive here as
      // Judging; it is left running, and other unchosen runs are cancelled.
      if (s == PositionState::Judging) run.push_back(k);
      else z.to_cancel.push_back(k);
    }
    std::sort(run.begin(), run.end());
    // Filled by index: no call inside the loop, so the product stays in a register.
    z.to_run.resize(run.size());
    // One product is carried through the sorted runs, each continuing where the last ended. With
    // chances of 0.9, runs at G + 1 and G + 3 get 0.9 and 0.729.
    double p = 1.0;
    TrainPosition at = G;
    for (size_t i = 0; i < run.size(); ++i) {
      for (; at < run[i]; ++at) p *= detail_train::chance_at(model, at + 1);
      z.to_run[i] = {run[i], p};
    }
  }
  std::sort(z.to_cancel.begin(), z.to_cancel.end());
  z.to_cancel.erase(std::unique(z.to_cancel.begin(), z.to_cancel.end()), z.to_cancel.end());
  return z;
}

}  // namespace halvorix::core
