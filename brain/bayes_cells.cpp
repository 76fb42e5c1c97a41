// The Bayesian model's arithmetic: mixtures of the forgetting rates, the
// censored log-normal posterior of a cell's runs, the cell predictive, the
// residual shape and its quantiles, and the chances of green.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "brain/bayes.hpp"
#include "brain/stats.hpp"

namespace halvorix::brain {

namespace detail_bayes_cells {

// Stands in two places: as the open lower end of the first minute, and as the degrees of freedom
// that tell part_posteriors to hold the variance at s0sq.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The prior variance of the mean log seconds around a quote, a standard deviation of 0.7.
// kColdPriorPrecision is its reciprocal, 1 / 0.49, so the two have to change together.
constexpr double kQuotePriorVar = 0.48999999999999994;
constexpr double kNoQuotePriorVar = 4;
// With kPriorDf this is what pooled_sigma2 falls back on: an empty pool gives 0.45 / 5 = 0.09, and
// real runs outweigh it as their degrees of freedom grow past 5.
constexpr double kPriorSs = 0.44999999999999996;
constexpr double kPriorDf = 5;
constexpr double kColdRunVar = 0.18;
constexpr double kColdPriorPrecision = 2.0408163265306127;
constexpr double kColdFloor = 0.09;
constexpr int kIterations = 10;
constexpr int kBins = static_cast<int>(bayes::kShapeBins);
constexpr double kBinWidth = 0.05;
constexpr double kShapePrior = 5;
// The upper edge of the last bin, (160 + 0.5) * 0.05, which is given for a level that the walk's
// survival never falls to. It follows from kShapeBins and kBinWidth.
constexpr double kNeverReached = 8.025;
constexpr size_t kDense = 2 * kBins + 1;

// Softmaxes of losses: the weights exp(-x) of the first k losses of each,
// normalized. Every softmax's exponentials are taken together, four at a
// time; each weight has the bits of its softmax taken alone.
class Softmaxes {
 public:
  // Adds exp(lo - x[i]) for i < k, lo the least of them; gives where they start.
  size_t add(std::span<const double> x, size_t k) {
    // An offset rather than a pointer, because later calls may move the buffer as it grows.
    const size_t at = args_.size();
    if (k == 0) return at;
    // Measuring from the least loss makes the largest exponent 0, so the sum in weights() cannot
    // vanish. Losses of 1000 and 1001 would both underflow to 0 if taken raw; here they become
    // exp(0) = 1 and exp(-1) = 0.37.
    double lo = x[0];
    for (size_t i = 1; i < k; ++i) lo = std::min(lo, x[i]);
    for (size_t i = 0; i < k; ++i) args_.push_back(lo - x[i]);
    return at;
  }
  // Runs once, after the last add and before the first weights: it overwrites the arguments with
  // their exponentials in place, so the offsets that add gave stay good. The padding is cut off
  // again at the end.
  void take() {
    const size_t n = args_.size();
    // Padding of the exponential's plain path, so that all go four at a time.
    while (args_.size() % 4 != 0) args_.push_back(-1.0);
    exp_each(std::span<double>(args_.data(), args_.size()));
    args_.resize(n);
  }
  // The k weights that start at `at`, normalized, into w[0..k).
  void weights(size_t at, size_t k, double* w) const {
    double sum = 0;
    for (size_t i = 0; i < k; ++i) {
      w[i] = args_[at + i];
      sum += w[i];
    }
    for (size_t i = 0; i < k; ++i) w[i] /= sum;
  }

 private:
  boost::container::small_vector<double, 16> args_;
};

double pooled_sigma2(const Bayes& b) { return (b.pooled.ss + kPriorSs) / (b.pooled.df + kPriorDf); }

// The keys of `above` are the bit patterns of doubles, so they are turned back into the number
// before the log is taken.
double above_log(uint64_t bits) { return std::log(std::bit_cast<double>(bits)); }

struct MinuteBounds {
  double lo, hi;
};
// Minute k covers the seconds from (k - 1) * 60 to k * 60, so k = 3 gives ln 120 to ln 180. Keys 0
// and 1 both mean the first minute, whose lower end on the log scale is minus infinity.
MinuteBounds minute_bounds(uint64_t k) {
  const double kk = static_cast<double>(std::max<uint64_t>(k, 1));
  return {kk <= 1 ? -kInf : std::log((kk - 1) * 60), std::log(kk * 60)};
}

// Stands in for a rate the cell has no part for, so that the fit then returns the prior alone. It
// is one shared object because PartAsk keeps only a pointer.
const Part& empty_part() {
  static const Part p;
  return p;
}

double clamp_unit(double u) {
  // Written as a negation so that a value that is not a number also becomes 0.
  if (!(u > 0)) return 0;
  return u > 1 ? 1 : u;
}

// The standard normal mass of each bin; the extreme bins take the tails.
const std::array<double, kDense>& normal_bin_mass() {
  // Built on first use and then shared. Each bin's upper edge is the next one's lower edge, so the
  // masses add up to 1 and kShapePrior times them is worth exactly that many runs, up to rounding.
  static const std::array<double, kDense> mass = [] {
    std::array<double, kDense> m{};
    for (int bin = -kBins; bin <= kBins; ++bin) {
      const double lo = bin == -kBins ? 0.0 : normal_cdf((bin - 0.5) * kBinWidth);
      const double hi = bin == kBins ? 1.0 : normal_cdf((bin + 0.5) * kBinWidth);
      m[static_cast<size_t>(bin + kBins)] = hi - lo;
    }
    return m;
  }();
  return mass;
}

// `total` grows by the raw counts, not the scaled ones. Counts outside the bins are folded into
// the end bins, so none is lost from the total.
void add_dense(std::array<double, kDense>& out, const BinCounts& m, double scale, double& total) {
  for (const auto& [bin, count] : m) {
    const int64_t b = std::clamp<int64_t>(bin, -kBins, kBins);
    out[static_cast<size_t>(b + kBins)] += count * scale;
    total += count;
  }
}

// The Kaplan-Meier walk over the bins from the lowest up, the events and
// censored of bin i given by at(i, events, censored); it stops at the bin
// where the last level is reached, so bins above it are never made.
template <class At>
std::array<double, 5> km_quantiles(At at, double at_risk) {
  // The survival levels that match the quantile levels: the 0.1 quantile is where survival has
  // fallen to 0.9.
  static constexpr std::array<double, 5> kTargets{1 - kQuantileLevels[0], 1 - kQuantileLevels[1],
                                                  1 - kQuantileLevels[2], 1 - kQuantileLevels[3],
                                                  1 - kQuantileLevels[4]};
  std::array<double, 5> q;
  q.fill(kNeverReached);
  size_t next = 0;
  double s = 1;
  for (size_t i = 0; i < kDense; ++i) {
    double events, cens;
    at(i, events, cens);
    const double before = s;
    // The censored of a bin still count as at risk for that bin's events and leave only
    // afterwards. The two guards keep survival from turning negative or dividing by nothing when
    // rounding has used up the weight at risk.
    if (at_risk > 0) s = s * std::max(1 - events / at_risk, 0.0);
    at_risk -= events + cens;
    // Survival only falls and the targets fall level by level, so the
    // levels are reached in their order.
    for (; next < 5 && s <= kTargets[next]; ++next) {
      const double target = kTargets[next];
      const double bin = static_cast<double>(static_cast<int64_t>(i) - kBins);
      // Places the level inside the bin by linear interpolation of survival. If a bin takes
      // survival from 0.95 to 0.85, the target 0.9 is halfway, so the result is the bin's lower
      // edge plus 0.025. One bin with many events can settle several levels.
      const double frac = std::min(std::max((before - target) / std::max(before - s, 1e-300), 0.0), 1.0);
      q[next] = (bin - 0.5) * kBinWidth + frac * kBinWidth;
    }
    if (next == 5) break;
  }
  return q;
}

// Walks a cell's counts bin by bin beside the dense walk: the counts of
// bin i (bins beyond the ends counted at the ends), added in their order.
class CountsWalk {
 public:
  // Holds iterators into the counts, so the cell must not change during the walk.
  explicit CountsWalk(const BinCounts& c) : it_(c.begin()), end_(c.end()) {}
  // Must be asked for i = 0, 1, 2 and so on without a gap: the iterator only moves forward, and a
  // count whose bin was skipped would block all those after it. Several keys below -160 all land
  // in index 0, hence the loop.
  void add(size_t i, double& to) {
    for (; it_ != end_ && dense_index(it_->first) == i; ++it_) to += it_->second * 1.0;
  }

 private:
  static size_t dense_index(int64_t bin) { return static_cast<size_t>(std::clamp<int64_t>(bin, -kBins, kBins) + kBins); }
  BinCounts::const_iterator it_, end_;
};

// Compares bits, not values, so that a memo hit returns just what a new computation would: 0.0 and
// -0.0 differ, and infinite degrees of freedom match themselves.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool same_quote(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// The arithmetic of the values above a bound, over a chain's values four at
// a time (each lane's operations those of one value alone, so each value
// has the same bits): the standardized distances, and the truncated
// moments with their share U before it is clamped.
using Lanes = double __attribute__((vector_size(32)));

// The loader picks the AVX2 or the plain build for the processor at hand. The copies through
// memcpy allow unaligned input, and the last one to three values go through the scalar loop. j
// must be above 0, which the caller ensures with a floor.
__attribute__((target_clones("avx2", "default"))) void standardized(const double* x, size_t n, double mu, double j,
                                                                      double* z) {
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    Lanes v;
    std::memcpy(&v, x + k, sizeof v);
    const Lanes r = (v - mu) / j;
    std::memcpy(z + k, &r, sizeof r);
  }
  for (; k < n; ++k) z[k] = (x[k] - mu) / j;
}

// Each value's terms of the sums, w (1 - clamp(U)), w E1 and w E2, for its
// weight w.
__attribute__((target_clones("avx2", "default"))) void above_terms(const double* mz, const double* lam,
                                                                     const double* ws, size_t n, double mu, double j,
                                                                     double sigma2, double* gs, double* rs,
                                                                     double* is) {
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    Lanes m, lambda, w;
    std::memcpy(&m, mz + k, sizeof m);
    std::memcpy(&lambda, lam + k, sizeof lambda);
    std::memcpy(&w, ws + k, sizeof w);
    // Mean and variance of a normal cut off below the bound. With mu = 0, j = 1 and the bound at
    // 0, lambda is 0.798, the mean 0.798 and the variance 1 - 0.637 = 0.363. U is then 0.363, so a
    // run of weight 1 tells as much about the mean as 0.637 of an exact run.
    const Lanes e1 = mu + j * lambda;
    const Lanes spread = j * j * (m * lambda + 1 - lambda * lambda);
    // std::max(spread, 0.0): the spread unless it is below 0.
    const Lanes e2 = e1 * e1 + (spread < 0.0 ? Lanes{} : spread);
    const Lanes u = (e2 - e1 * e1) / sigma2;
    // clamp_unit(u): 0 unless above 0 (not a number included), at most 1.
    const Lanes low = u > 0.0 ? u : Lanes{};
    const Lanes clamped = u > 1.0 ? Lanes{} + 1.0 : low;
    const Lanes g = w * (1.0 - clamped);
    const Lanes r = w * e1;
    const Lanes i2 = w * e2;
    std::memcpy(gs + k, &g, sizeof g);
    std::memcpy(rs + k, &r, sizeof r);
    std::memcpy(is + k, &i2, sizeof i2);
  }
  // The same formulas for the values left over. A change to the lanes above has to be made here
  // too, or a value's result would depend on its place in the list.
  for (; k < n; ++k) {
    const double m = mz[k];
    const double lambda = lam[k];
    const double e1 = mu + j * lambda;
    const double e2 = e1 * e1 + std::max(j * j * (m * lambda + 1 - lambda * lambda), 0.0);
    const double w = ws[k];
    gs[k] = w * (1 - clamp_unit((e2 - e1 * e1) / sigma2));
    rs[k] = w * e1;
    is[k] = w * e2;
  }
}

}  // namespace detail_bayes_cells

double Predictive::sd() const { return std::sqrt(std::max(var_mu + sigma2, 0.0)); }

namespace bayes {

// Two softmaxes in a row: each memory weighs the rates by its own faded losses, then the memories
// are weighed by theirs. A mixture with no memories yet gives the four rates 0.25 each and leaves
// `within` and `memory` empty.
MixWeights mix_weights(const Mix& mix) {
  MixWeights w;
  const size_t learners = mix.memories.size();
  if (learners == 0) {
    w.final.fill(0.25);
    return w;
  }
  detail_bayes_cells::Softmaxes soft;
  const size_t memory_at = soft.add(mix.memories, learners);
  boost::container::small_vector<size_t, 3> row_at(learners, 0), row_k(learners, 0);
  for (size_t j = 0; j < learners; ++j) {
    // A memory with no row of losses weighs the rates evenly; a row shorter than four leaves the
    // remaining rates at weight 0.
    row_k[j] = j < mix.rates.size() ? std::min<size_t>(mix.rates[j].size(), 4) : 0;
    if (row_k[j] > 0) row_at[j] = soft.add(mix.rates[j], row_k[j]);
  }
  soft.take();
  w.memory.assign(learners, 0.0);
  soft.weights(memory_at, learners, w.memory.data());
  w.within.resize(learners);
  for (size_t j = 0; j < learners; ++j) {
    std::array<double, 4>& row = w.within[j];
    row.fill(0.0);
    if (row_k[j] == 0) row.fill(0.25);
    else soft.weights(row_at[j], row_k[j], row.data());
  }
  // With memories weighing 0.75 and 0.25 that give a rate 0.6 and 0.2, the rate ends at 0.45 +
  // 0.05 = 0.5.
  for (size_t i = 0; i < 4; ++i) {
    double sum = 0;
    for (size_t j = 0; j < learners; ++j) sum += w.memory[j] * w.within[j][i];
    w.final[i] = sum;
  }
  return w;
}

// Old losses fade before the new one is added, so under a steady loss L a row settles at L / (1 -
// decay): about 100 L for the decay 0.99, but only 3.3 L for 0.7, which therefore switches rates
// soonest. Rows or memories without a matching decay or loss are left as they were.
void mix_charge(Mix& mix, const std::array<double, 4>& rate_losses, std::span<const double> memory_losses) {
  for (size_t j = 0; j < std::min<size_t>(mix.rates.size(), kMemoryDecays.size()); ++j) {
    auto& row = mix.rates[j];
    for (size_t k = 0; k < std::min<size_t>(row.size(), 4); ++k)
      row[k] = row[k] * kMemoryDecays[j] + rate_losses[k];
  }
  for (size_t j = 0; j < std::min(mix.memories.size(), memory_losses.size()); ++j)
    mix.memories[j] = mix.memories[j] * 0.99 + memory_losses[j];
}

// The result is `buf` itself, so the next call with the same buffer overwrites it; use one key
// before building the next. Prefix "g/" with the parts "a" and "b" gives "g/a/b".
const std::string& key_in(std::string& buf, std::string_view prefix, std::initializer_list<std::string_view> parts) {
  buf.assign(prefix);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) buf.push_back('/');
    buf.append(part);
    first = false;
  }
  return buf;
}

// Reads part 0 because kRates starts with 1.0, the rate that forgets nothing. cell_predictive
// takes a weight of 0 as a cell without runs.
double cell_weight(const Runs& cell) {
  if (cell.by.empty()) return 0;
  const Part& p = cell.by[0];
  double w = p.exact.n;
  for (const auto& [k, v] : p.above) w += v;
  for (const auto& [k, v] : p.minutes) w += v;
  return w;
}

// Fits the prior by moments from sums over cells: the variance between the cells' `e` values, less
// the mean of `t`, is matched to trigamma(nu / 2). Three cells with e of -3, -2 and -1 have mean
// -2 and variance (14 - 12) / 2 = 1; a `t` sum of 1.2 leaves bb = 0.6. Below two cells there is no
// such variance, so the pooled estimate serves with 5 degrees of freedom.
SigmaPrior sigma_prior(const Bayes& b) {
  using namespace detail_bayes_cells;
  const Spreads& sp = b.spreads;
  if (std::round(sp.cells) < 2) return {kPriorDf, (b.pooled.ss + kPriorSs) / (b.pooled.df + kPriorDf)};
  const double k = sp.e / sp.cells;
  const double bb = std::max(sp.ee - k * k * sp.cells, 0.0) / (sp.cells - 1) - sp.t / sp.cells;
  // The cells differ no more than their own noise explains, so one variance is held for all of
  // them. inverse_trigamma has no solution to give here, which is why this return comes first.
  if (bb <= 0) return {kInf, std::exp(k)};
  const double nu = 2 * inverse_trigamma(bb);
  // The digamma and log terms undo the bias of averaging logs: the mean log of a sampled variance
  // lies below the log of the true one.
  return {nu, std::exp(k + digamma(nu / 2) - std::log(nu / 2))};
}

Predictive part_posterior(const SigmaPrior& prior, const Part& part, std::optional<double> quote) {
  Predictive out;
  const PartAsk ask{&part, quote};
  part_posteriors(prior, std::span<const PartAsk>(&ask, 1), std::span<Predictive>(&out, 1));
  return out;
}

// Fits mean and variance by repeated filling in: each censored run is replaced by its expected
// value and square under the current estimate, then both are estimated again, at most ten times.
// Results land in `out` in the order of `asks`, so it must be at least as long, and each ask needs
// a part.
void part_posteriors(const SigmaPrior& prior, std::span<const PartAsk> asks, std::span<Predictive> out) {
  using namespace detail_bayes_cells;
  // The censored observations on the log scale, their logs taken once, all
  // parts' in one list (each part's a run of it, in its map's order).
  struct Interval {
    double lo, hi, w;
  };
  struct Chain {
    size_t above_at, above_n, minutes_at, minutes_n;
    double mu_p, v_p, n, sum, sumsq;
    double h;  // the weight of every value, the same each round
    double mu, sigma2, g;
    bool done;
  };
  // Scratch space kept per thread to save allocations. It still holds the last call's values on
  // entry, hence the clearing.
  thread_local std::vector<double> xs, ws, zs, lambdas, gts, rts, its;
  thread_local std::vector<Interval> minutes;
  thread_local std::vector<Chain> chains;
  thread_local std::vector<size_t> live;
  xs.clear(), ws.clear(), minutes.clear(), chains.clear();
  size_t widest = 0;
  for (const PartAsk& ask : asks) {
    const Part& part = *ask.part;
    Chain c{};
    c.above_at = xs.size();
    c.above_n = part.above.size();
    c.minutes_at = minutes.size();
    c.minutes_n = part.minutes.size();
    // Terms made beforehand must come from this same part as it is now: the counts above are read
    // from the part's maps, while the values are copied from the terms.
    if (ask.terms) {
      xs.insert(xs.end(), ask.terms->xs.begin(), ask.terms->xs.end());
      ws.insert(ws.end(), ask.terms->ws.begin(), ask.terms->ws.end());
      for (const auto& [lo, hi, w] : ask.terms->minutes) minutes.push_back({lo, hi, w});
    } else {
      for (const auto& [bits, w] : part.above) xs.push_back(above_log(bits)), ws.push_back(w);
      for (const auto& [k, w] : part.minutes) {
        const MinuteBounds mb = minute_bounds(k);
        minutes.push_back({mb.lo, mb.hi, w});
      }
    }
    widest = std::max(widest, c.above_n);
    if (ask.quote) {
      // The floor of one second keeps the log at 0 or above, also for a quote of 0.
      c.mu_p = std::log(std::max(*ask.quote, 1.0));
      c.v_p = kQuotePriorVar;
    } else {
      // Without a quote the prior is centred on the data, each censored run put at its bound, and
      // kept weak by the variance 4. Minutes use the upper end since the lower may be minus
      // infinity. One exact run at log 4 and one above log 5 centre it at 4.5; a part with no runs
      // centres it at 0.
      double sum = part.exact.sum, weight = part.exact.n;
      for (size_t k = 0; k < c.above_n; ++k) {
        sum += ws[c.above_at + k] * xs[c.above_at + k];
        weight += ws[c.above_at + k];
      }
      for (size_t k = 0; k < c.minutes_n; ++k) {
        sum += minutes[c.minutes_at + k].w * minutes[c.minutes_at + k].hi;
        weight += minutes[c.minutes_at + k].w;
      }
      c.mu_p = weight > 0 ? sum / weight : 0;
      c.v_p = kNoQuotePriorVar;
    }
    c.n = part.exact.n;
    c.h = c.n;
    for (size_t k = 0; k < c.above_n; ++k) c.h += ws[c.above_at + k];
    for (size_t k = 0; k < c.minutes_n; ++k) c.h += minutes[c.minutes_at + k].w;
    c.sum = part.exact.sum;
    c.sumsq = part.exact.sumsq;
    c.sigma2 = prior.s0sq;
    // The start uses the exact runs alone, each side weighed by its precision. Prior mean 4 with
    // variance 0.49 and one run at log 5 with variance 0.09 give (8.16 + 55.56) / (2.04 + 11.11) =
    // 4.84. s0sq must be above 0 for this division.
    c.mu = (c.mu_p / c.v_p + c.sum / c.sigma2) / (1 / c.v_p + c.n / c.sigma2);
    c.g = c.n;
    c.done = false;
    chains.push_back(c);
  }
  zs.resize(xs.size());
  lambdas.resize(xs.size());
  // Only as long as the longest part, as these three are filled and summed one part at a time,
  // whereas zs and lambdas hold all live parts at once.
  gts.resize(widest);
  rts.resize(widest);
  its.resize(widest);
  // The rounds of every part side by side: a part's own arithmetic is that
  // of a part alone, round for round, and a part at its fixed point leaves.
  for (int it = 0; it < kIterations; ++it) {
    // The live parts' distances are packed without gaps, so the second loop has to visit the parts
    // in this same order and advance `lz` by each one's count.
    live.clear();
    size_t nz = 0;
    for (size_t ci = 0; ci < chains.size(); ++ci) {
      Chain& c = chains[ci];
      if (c.done) continue;
      live.push_back(ci);
      const double j = std::max(std::sqrt(c.sigma2), 1e-9);
      standardized(xs.data() + c.above_at, c.above_n, c.mu, j, zs.data() + nz);
      nz += c.above_n;
    }
    if (live.empty()) break;
    inverse_mills_each(std::span<const double>(zs.data(), nz), std::span<double>(lambdas.data(), nz));
    size_t lz = 0;
    for (size_t ci : live) {
      Chain& c = chains[ci];
      const double sigma2 = c.sigma2, mu = c.mu;
      const double sigma = std::sqrt(sigma2);
      double g = c.n, r = c.sum, i2 = c.sumsq;
      const double h = c.h;
      const double j = std::max(sigma, 1e-9);
      // Each value's terms first, side by side, then the sums in order.
      const size_t an = c.above_n;
      above_terms(zs.data() + lz, lambdas.data() + lz, ws.data() + c.above_at, an, mu, j, sigma2, gts.data(),
                  rts.data(), its.data());
      for (size_t k = 0; k < an; ++k) {
        g += gts[k];
        r += rts[k];
        i2 += its[k];
      }
      lz += an;
      for (size_t k = 0; k < c.minutes_n; ++k) {
        const auto& [lo, hi, w] = minutes[c.minutes_at + k];
        const TruncatedMoments tm = truncated_normal_moments(mu, sigma, lo, hi);
        // The share of the run's variance that remains once its minute is known. A narrow minute
        // gives u near 0 and counts almost as an exact run; a wide one gives u near 1 and adds
        // little to g.
        const double u = clamp_unit((tm.second - tm.mean * tm.mean) / sigma2);
        g += w * (1 - u);
        r += w * tm.mean;
        i2 += w * tm.second;
      }
      c.g = g;
      // The mean divides by the full weight h because every censored run has been filled in with
      // an expected value. The smaller g is kept for the uncertainty of the mean, where a
      // filled-in run must not count as a whole one.
      c.mu = (c.mu_p / c.v_p + r / sigma2) / (1 / c.v_p + h / sigma2);
      if (std::isinf(prior.nu)) {
        c.sigma2 = prior.s0sq;
      } else {
        // The middle term is the expected sum of squares around the new mean. With h = 2, r = 10,
        // i2 = 50.5 and mu = 5 it is 0.5; with nu = 5 and s0sq = 0.09 the variance becomes (0.45 +
        // 0.5) / 7 = 0.136. The inner floor absorbs rounding, the outer one keeps later divisions
        // by the variance finite.
        c.sigma2 = std::max(
            (prior.nu * prior.s0sq + std::max(c.mu * c.mu * h + i2 - 2 * c.mu * r, 0.0)) / (prior.nu + h), 1e-6);
      }
      // At a fixed point every further round gives the same numbers.
      if (c.mu == mu && c.sigma2 == sigma2) c.done = true;
    }
  }
  for (size_t ci = 0; ci < chains.size(); ++ci) {
    const Chain& c = chains[ci];
    out[ci] = Predictive{c.mu, 1 / (1 / c.v_p + c.g / c.sigma2), c.sigma2};
  }
}

// Has to list values in the same order and by the same formulas as the branch without terms in
// part_posteriors, since the sums there are to come out the same bit for bit either way.
PartTerms part_terms(const Part& part) {
  using namespace detail_bayes_cells;
  PartTerms t;
  t.xs.reserve(part.above.size());
  t.ws.reserve(part.above.size());
  for (const auto& [bits, w] : part.above) t.xs.push_back(above_log(bits)), t.ws.push_back(w);
  for (const auto& [k, w] : part.minutes) {
    const MinuteBounds mb = minute_bounds(k);
    t.minutes.push_back({mb.lo, mb.hi, w});
  }
  return t;
}

void RatesMemo::trim_terms() {
  // Kept for the cells placed on lately: a long-lived state does not keep
  // every cell's.
  constexpr size_t kKept = 4096;
  // Drops all terms at once, which ends every reference that terms() has given out. Call it before
  // collecting references, not between collecting and using them.
  if (terms_.size() >= kKept) terms_.clear();
}

// Keyed by the cell's address and not checked against its contents, so a cell whose runs change
// must be forgotten first. References survive the insertion of other cells, because an
// unordered_map does not move its elements.
const std::array<PartTerms, 4>& RatesMemo::terms(const Runs& cell) {
  auto it = terms_.find(&cell);
  if (it != terms_.end()) return it->second;
  std::array<PartTerms, 4> t;
  for (size_t i = 0; i < 4 && i < cell.by.size(); ++i) t[i] = part_terms(cell.by[i]);
  return terms_.emplace(&cell, std::move(t)).first->second;
}

std::array<Predictive, 4> rate_posteriors(const SigmaPrior& prior, const Runs& cell, std::optional<double> quote) {
  std::array<PartAsk, 4> asks;
  for (size_t i = 0; i < 4; ++i) asks[i] = {i < cell.by.size() ? &cell.by[i] : &detail_bayes_cells::empty_part(), quote};
  std::array<Predictive, 4> rates{};
  part_posteriors(prior, asks, rates);
  return rates;
}

// A different prior or quote is a miss, but a change in the cell's runs is not noticed here; that
// relies on forget() or clear() being called.
const std::array<Predictive, 4>* RatesMemo::find(const Runs* cell, const SigmaPrior& prior,
                                                 std::optional<double> quote) const {
  using namespace detail_bayes_cells;
  auto it = map_.find(cell);
  if (it == map_.end()) return nullptr;
  const Entry& e = it->second;
  if (!same_bits(e.prior.nu, prior.nu) || !same_bits(e.prior.s0sq, prior.s0sq) || !same_quote(e.quote, quote))
    return nullptr;
  return &e.rates;
}

void RatesMemo::put(const Runs* cell, const SigmaPrior& prior, std::optional<double> quote,
                    const std::array<Predictive, 4>& rates) {
  map_.insert_or_assign(cell, Entry{prior, quote, rates});
}

std::array<Predictive, 4> rate_posteriors(const SigmaPrior& prior, const Runs& cell, std::optional<double> quote,
                                          RatesMemo& memo, bool keep) {
  if (const auto* kept = memo.find(&cell, prior, quote)) return *kept;
  const std::array<Predictive, 4> rates = rate_posteriors(prior, cell, quote);
  if (keep) memo.put(&cell, prior, quote, rates);
  return rates;
}

// The spread of the rates' means around the mixed mean counts as uncertainty of the mean. Two
// rates of weight 0.5 at 4 and 5 mix to 4.5 and add 0.25 to var_mu, on top of their own variances.
Predictive mix_predictive(const std::array<Predictive, 4>& rates, const std::array<double, 4>& weights) {
  double m = 0;
  for (size_t i = 0; i < 4; ++i) m += weights[i] * rates[i].mean;
  double vm = 0, s2 = 0;
  for (size_t i = 0; i < 4; ++i) {
    const double d = rates[i].mean - m;
    vm += weights[i] * (rates[i].var_mu + d * d);
    s2 += weights[i] * rates[i].sigma2;
  }
  return Predictive{m, vm, s2};
}

std::optional<Predictive> cell_predictive(const Bayes& b, const SigmaPrior& prior, const Runs* cell,
                                          std::optional<double> quote, const JobOnMachine& job) {
  return cell_predictive(b, prior, cell, quote, job, nullptr);
}

// Posteriors passed in must have been made with this cell, prior and quote, as they are used
// unchecked. A cell without weight ignores them and goes by the quote.
std::optional<Predictive> cell_predictive(const Bayes& b, const SigmaPrior& prior, const Runs* cell,
                                          std::optional<double> quote, const JobOnMachine& job,
                                          const std::array<Predictive, 4>* rates) {
  using namespace detail_bayes_cells;
  if (cell && cell_weight(*cell) > 0)
    return mix_predictive(rates ? *rates : rate_posteriors(prior, *cell, quote), mix_weights(cell->mix).final);
  if (!quote) return std::nullopt;
  double shift = 0, vm = kQuotePriorVar;
  auto it = b.cold.find(job_on_machine_key(job));
  // Corrects the quote by what runs under the same job key have shown, shrunk toward no shift. One
  // run with sum 0.5 gives h = 5.56 + 2.04 = 7.60, a shift of 2.78 / 7.60 = 0.37 and a variance of
  // 0.13 + 0.09 = 0.22. The floor stays however many runs there are, and the variance never
  // exceeds that of a bare quote.
  if (it != b.cold.end() && it->second.n > 0) {
    const double h = it->second.n / kColdRunVar + kColdPriorPrecision;
    shift = (it->second.sum / kColdRunVar) / h;
    vm = std::min(1 / h + kColdFloor, kQuotePriorVar);
  }
  return Predictive{std::log(std::max(*quote, 1.0)) + shift, vm, pooled_sigma2(b)};
}

// `total` counts only observed residuals; the prior's weight of 5 sits in done_prior alone, so
// readers add kShapePrior to the total themselves.
DenseShape dense_shape(const Shape& s) {
  using namespace detail_bayes_cells;
  DenseShape d;
  add_dense(d.done, s.done, 1.0, d.total);
  add_dense(d.stopped, s.stopped, 1.0, d.total);
  const auto& normal = normal_bin_mass();
  for (size_t i = 0; i < kDense; ++i) d.done_prior[i] = d.done[i] + kShapePrior * normal[i];
  return d;
}

int64_t shape_bin(double z) {
  // z = 1.23 gives 24.6 and so bin 25; z = 10 gives 200, held at 160.
  return std::clamp<int64_t>(static_cast<int64_t>(std::round(z / 0.05)), -kShapeBins, kShapeBins);
}

void add_residual(Shape& s, DenseShape* dense, int64_t bin, bool exact) {
  (exact ? s.done : s.stopped)[bin] += 1;
  if (!dense) return;
  // Unlike dense_shape, this does not clamp, so the bin must already lie within the range, as
  // those from shape_bin do.
  const size_t i = static_cast<size_t>(bin + kShapeBins);
  (exact ? dense->done : dense->stopped)[i] += 1;
  if (exact)
    dense->done_prior[i] = dense->done[i] + detail_bayes_cells::kShapePrior * detail_bayes_cells::normal_bin_mass()[i];
  dense->total += 1;
}

// Adds each map up on its own before joining the sums, whereas cell_weight runs through everything
// in one sum, so the two may differ in the last bits.
std::array<double, 3> part_totals(const Part& part) {
  double above = 0, minutes = 0;
  for (const auto& [key, w] : part.above) above += w;
  for (const auto& [key, w] : part.minutes) minutes += w;
  return {part.exact.n + above + minutes, above, minutes};
}

// Looks for bin k exactly as stored, without folding outlying bins into the ends. A k beyond the
// bins gets no prior mass.
std::array<double, 3> shape_bucket_weights(const Shape& shape, double h, int64_t k) {
  using namespace detail_bayes_cells;
  auto at = [k](const BinCounts& m) {
    for (const auto& [bin, count] : m)
      if (bin == k) return count;
    return 0.0;
  };
  const double prior =
      k < -kBins || k > kBins ? 0.0 : kShapePrior * normal_bin_mass()[static_cast<size_t>(k + kBins)];
  return {h * (at(shape.done) + prior), h * at(shape.stopped), h};
}

std::array<double, 5> shape_z(const DenseShape& g, const Shape* cell) {
  using namespace detail_bayes_cells;
  if (!cell) {
    return km_quantiles(
        [&](size_t i, double& events, double& cens) {
          events = g.done_prior[i];
          cens = g.stopped[i];
        },
        g.total + kShapePrior);
  }
  // Shrinks the model-wide shape, its own prior included, to a weight of 5 runs. With a total of
  // 95 the scale is 5 / 100 = 0.05; a cell with 15 residuals then walks with 20 at risk, three
  // quarters of them its own.
  const double scale = kShapePrior / (g.total + kShapePrior);
  double own = 0;
  for (const auto& [bin, count] : cell->done) own += count;
  for (const auto& [bin, count] : cell->stopped) own += count;
  CountsWalk done(cell->done), stopped(cell->stopped);
  return km_quantiles(
      [&](size_t i, double& events, double& cens) {
        events = g.done_prior[i] * scale;
        cens = g.stopped[i] * scale;
        done.add(i, events);
        stopped.add(i, cens);
      },
      own + kShapePrior);
}

Quantiles predictive_quantiles(const Bayes& b, const Predictive& p, const std::array<double, 5>& z) {
  const double s = p.sd();
  std::array<double, 5> q;
  for (size_t i = 0; i < 5; ++i) {
    q[i] = p.mean + s * z[i];
    if (b.grain > 0 && !b.fractional) {
      const double g = static_cast<double>(b.grain);
      // Rounds in seconds and goes back to logs, with at least one grain so that the log stays
      // finite. With a grain of 60, a quantile of 200 seconds becomes 3 grains, or 180.
      q[i] = std::log(g * std::max(std::round(std::exp(q[i]) / g), 1.0));
    }
  }
  return Quantiles{q[0], q[1], q[2], q[3], q[4]};
}

// The prior chance counts as four runs at every rate. A part with a = 6 and b = 0 under a prior of
// 0.8 gives 9.2 / 10 = 0.92. A missing key or part leaves Beta's default values plus that prior.
double green_chance(const Greens* g, double prior) {
  static const MixWeights unmixed = mix_weights(Mix{});
  const MixWeights w = g ? mix_weights(g->mix) : unmixed;
  double p = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Beta beta = g && i < g->by.size() ? g->by[i] : Beta{};
    const double a = beta.a + 4 * prior;
    const double bb = beta.b + 4 * (1 - prior);
    p += w.final[i] * (a / (a + bb));
  }
  return p;
}

double check_green_chance(const Bayes& b, std::string_view repo, std::string_view check) {
  auto find = [&](const std::string& key) -> const Greens* {
    auto it = b.green.find(key);
    return it == b.green.end() ? nullptr : &it->second;
  };
  thread_local std::string key;
  // The repo's own chance, itself drawn toward 0.8, becomes the prior of the check, so a check
  // with few runs follows its repo. Both lookups share one buffer, which works because the first
  // is finished before the second key is built.
  const double p = green_chance(find(key_in(key, "g/", {repo})), 0.8);
  return green_chance(find(key_in(key, "g/", {repo, check})), p);
}

}  // namespace bayes

double duration_log_score(const DurationSeen& seen, const Quantiles& q) {
  double p;
  if (const auto* e = std::get_if<DurationExact>(&seen)) {
    const double x = std::log(std::max(e->secs, 0.001));
    // An exact time scores the probability of a band of 0.05 on either side on the log scale,
    // roughly 5 percent, as a single point would have none.
    p = pit_from_quantiles(q, x + 0.05) - pit_from_quantiles(q, x - 0.05);
  } else if (const auto* m = std::get_if<DurationMinutes>(&seen)) {
    // A lower end of 0 has no log, and nothing lies below it, so its share is 0.
    p = pit_from_quantiles(q, std::log(m->upper)) - (m->lower > 0 ? pit_from_quantiles(q, std::log(m->lower)) : 0.0);
  } else if (const auto* a = std::get_if<DurationAtLeast>(&seen)) {
    p = 1 - pit_from_quantiles(q, std::log(std::max(a->secs, 0.001)));
  } else {
    return 0;
  }
  // Bounds the score between 0 and -ln 0.01 = 4.61, so one run far outside the quantiles cannot
  // swamp the mixture's losses.
  p = std::min(std::max(p, 0.01), 1.0);
  return -std::log(p);
}

}  // namespace halvorix::brain
