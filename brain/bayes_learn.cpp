// The Bayesian model's learning, fact by fact: run ends teach durations,
// judged counts and greens; decisions teach jobs, kits and what was seen;
// ratings and put-first requests teach the value of time.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/bayes.hpp"
#include "brain/board_fold.hpp"
#include "brain/record_form.hpp"
#include "brain/services.hpp"
#include "brain/stats.hpp"

namespace halvorix::brain {

namespace detail_bayes_learn {

// Folds one fact at a time into the shared Bayes state, choosing the learner by the fact's kind. A
// decision stores the offers it saw under its id; a later run end takes its quote from there and a
// later rating its trade-offs, so both find nothing if they come before their decision. A run end
// is scored against the state as it stood before the run, and only then counted, which fixes the
// order of nearly every step below. Sums derived from the cells are moved by differences instead
// of being recomputed.
constexpr uint64_t kDay = 86400;
// In seconds, as fact times are: 604800 / 86400 = 7 days, after which a stored decision may be
// dropped.
constexpr uint64_t kDecisionMemory = 604800;
// A decayed count below this is erased, so that the maps do not keep durations that have faded
// out.
constexpr double kDropped = 1e-9;
// Variance added to the belief's own in a probit update; more noise means a weaker lesson. From
// variance 1 and a price at the mean, a rating moves the mean by 0.71 and a put-first request by
// 0.56.
constexpr double kRatingNoise = 0.25;
constexpr double kPutFirstNoise = 1.0;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Matches substrings, so "slow" also finds "slower" and "cheap" finds "cheaper". The text must
// already be in lower case.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// A chance held within 0.01 and 0.99; one that is not finite (a stored
// weight may be negative and cancel its prior) is 0.5.
double clamp_chance(double p) {
  // Tested first because min and max would hand a NaN straight through.
  if (!std::isfinite(p)) return 0.5;
  return std::min(std::max(p, 0.01), 0.99);
}

// Signals of the current and the previous day stay; a new one is learned
// once.
bool take_signal(Bayes& b, uint64_t day, const std::string& text) {
  for (auto it = b.signals.begin(); it != b.signals.end();) {
    // The 1 is added to the stored day, not taken from the current one, since an unsigned day 0
    // would wrap. On day 20, day 19 stays and day 18 goes.
    if (it->first + 1 < day) it = b.signals.erase(it);
    else ++it;
  }
  // False when the same text was already taken that day; callers then leave the belief alone.
  return b.signals.insert({day, text}).second;
}

Value& value_of(Bayes& b, const std::string& project) {
  auto it = b.value.find(project);
  if (it == b.value.end()) it = b.value.emplace(project, Value{Normal{bayes::kValuePriorMean, 1.0}, 0}).first;
  return it->second;
}

// A probit update of a normal belief by one comparison: the value lies
// above (s = +1) or below (s = -1) `price`.
void probit_update(Normal& n, double s, double price, double noise) {
  const double sd = std::sqrt(n.var + noise);
  const double z = s * (n.mean - price) / sd;
  // The ratio is large when the comparison surprises the belief and near 0 when it only confirms
  // it. The floor keeps the division finite far out in the tail.
  const double r = normal_pdf(z) / std::max(normal_cdf(z), 1e-12);
  n.mean += s * n.var * r / sd;
  // Each comparison narrows the belief; the floor keeps the variance positive, so that later
  // signals can still move it.
  n.var = std::max(n.var - n.var * n.var * r * (z + r) / (n.var + noise), 1e-6);
}

// Scaling count, sum and sum of squares alike leaves the mean and the spread per run as they were;
// only the weight of the past falls.
void decay_part(Part& p, double rate) {
  if (rate == 1.0) return;
  p.exact.n *= rate;
  p.exact.sum *= rate;
  p.exact.sumsq *= rate;
  for (auto* m : {&p.above, &p.minutes}) {
    for (auto it = m->begin(); it != m->end();) {
      it->second *= rate;
      if (it->second < kDropped) it = m->erase(it);
      else ++it;
    }
  }
}

struct Contribution {
  double ss = 0, df = 0;
};
// A cell's share of the pooled spread: its squared deviations once it has
// two runs, and its count less one (a stored count need not be whole).
Contribution pooled_part(const Stats& s) {
  const double df = std::max(s.n - 1, 0.0);
  // Written as a negation so that a NaN count also lands here. A count of 1.5 gives 0.5 degrees of
  // freedom and no squares.
  if (!(s.n >= 2)) return {0, df};
  // Logs 4 and 6 give 52 - 10 * 10 / 2 = 2 with one degree of freedom. The floor at 0 absorbs
  // rounding when the runs are nearly equal.
  return {std::max(s.sumsq - s.sum * s.sum / s.n, 0.0), df};
}

// Adds (+1) or takes back (-1) one cell's terms in the sums over cells. What is taken back must be
// computed from the very statistics that were added, or the sums drift. Statistics without a
// log-variance posterior move nothing.
void spreads_move(Spreads& sp, const Stats& st, double sign) {
  if (auto lv = log_variance_posterior(st.n, st.sum, st.sumsq)) {
    sp.cells += sign;
    sp.e += sign * lv->mean;
    sp.ee += sign * lv->mean * lv->mean;
    sp.t += sign * lv->var;
  }
}

// A green or red into a key's greens, scored first with the prior chance.
void greens_learn(Greens& g, double prior, bool green) {
  if (g.by.size() < 4) g.by.resize(4);
  const bayes::MixWeights w = bayes::mix_weights(g.mix);
  std::array<double, 4> chance{}, loss{};
  auto loss_of = [&](double p) { return green ? -std::log(p) : -std::log(1 - p); };
  for (size_t i = 0; i < 4; ++i) {
    // The prior counts as four results. With prior 0.8 and three greens, a = 3 + 3.2 and b = 0 +
    // 0.8, a chance of 6.2 / 7 = 0.89.
    const double a = g.by[i].a + 4 * prior;
    const double b = g.by[i].b + 4 * (1 - prior);
    chance[i] = a / (a + b);
    // The clamp bounds a single loss at -ln 0.01, about 4.6, so one surprise cannot rule a rate
    // out for good.
    loss[i] = loss_of(clamp_chance(chance[i]));
  }
  boost::container::small_vector<double, 3> memory_loss(w.within.size());
  for (size_t j = 0; j < w.within.size(); ++j) {
    double p = 0;
    for (size_t i = 0; i < 4; ++i) p += w.within[j][i] * chance[i];
    memory_loss[j] = loss_of(clamp_chance(p));
  }
  // Charged before the counts below change, so that each rate is judged on a prediction that had
  // not seen this result.
  bayes::mix_charge(g.mix, loss, std::span<const double>(memory_loss.data(), memory_loss.size()));
  for (size_t i = 0; i < 4; ++i) {
    // Decay comes first, so the new result enters at full weight.
    g.by[i].a *= bayes::kRates[i];
    g.by[i].b *= bayes::kRates[i];
    if (green) g.by[i].a += 1;
    else g.by[i].b += 1;
  }
}

// Falls back to medium when the fact has no data object, no size or one that cannot be read.
Size fact_size(const core::Fact& f) {
  if (!f.data.is_object()) return Size::medium;
  auto it = f.data.find("size");
  if (it == f.data.end()) return Size::medium;
  auto s = size_from_json(*it);
  return s ? *s : Size::medium;
}

std::optional<Description> fact_description(const core::Fact& f) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find("description");
  if (it == f.data.end()) return std::nullopt;
  auto d = read_description(*it);
  if (!d) return std::nullopt;
  return *d;
}

// Reads a rating as comparisons between the offer acted on and each other offer its decision saw.
// Choosing a faster, dearer offer reveals a value of time above the price paid per hour saved,
// choosing a slower, cheaper one a value below it; a thumbs down reverses either.
void learn_rating(Bayes& b, const core::Fact& f) {
  const std::string target = core::fact_data_str(f, "target");
  auto dit = b.decisions.find(target);
  if (dit == b.decisions.end()) return;
  if (!f.data.is_object()) return;
  auto up_it = f.data.find("up");
  if (up_it == f.data.end() || !up_it->is_boolean()) return;
  const bool up = up_it->get<bool>();
  const std::string note = lower(core::fact_data_str(f, "note"));
  const bool of_time = contains_any(note, {"slow", "wait", "late", "long", "faster", "sooner"});
  const bool of_cost = contains_any(note, {"expensive", "cost", "price", "cheap", "money", "dear", "spend"});
  const BayesDecided& d = dit->second;
  if (d.acted.n >= d.seen.size()) return;
  const Seen& acted = d.seen[d.acted.n];
  struct Observation {
    double price;
    double s;
  };
  std::vector<Observation> obs;
  for (size_t i = 0; i < d.seen.size(); ++i) {
    if (i == d.acted.n) continue;
    const Seen& other = d.seen[i];
    // Positive dt means the other offer would have finished later; positive dc means the acted one
    // cost more.
    const double dt = (other.wait + other.secs) - (acted.wait + acted.secs);
    const double dc = acted.cost - other.cost;
    // Gaps under one second or one millionth of a dollar carry no lesson, and the negated test
    // also drops NaN.
    if (!(std::fabs(dt) >= 1 && std::fabs(dc) >= 1)) continue;
    // Opposite signs mean one offer was both faster and cheaper, so no time was traded for money.
    if ((dt > 0) != (dc > 0)) continue;
    double s = dt > 0 ? 1 : -1;
    if (!up) {
      // A complaint about time against the faster choice, or about cost against the cheaper one,
      // does not speak against this trade-off, so it is left out instead of being reversed.
      if ((dt > 0 && of_time) || (dt < 0 && of_cost)) continue;
      s = -s;
    }
    // The log of dollars per hour: 50000 millionths more for 600 s saved is 0.05 / (1/6) = 0.30 an
    // hour, ln 0.30 = -1.20. Two negative gaps also divide to a positive price.
    obs.push_back({std::log((dc / 1e6) / (dt / 3600)), s});
  }
  if (obs.empty()) return;
  const std::string signal = fmt::format("rating|{}|{}", f.actor, d.project);
  // Taken only once there is something to learn, so a rating without a trade-off does not use up
  // the actor's one rating a day for this project.
  if (!take_signal(b, f.at / kDay, signal)) return;
  Value& v = value_of(b, d.project);
  for (const Observation& o : obs) probit_update(v.belief, o.s, o.price, kRatingNoise);
  v.signals += static_cast<uint32_t>(obs.size());
}

void learn_put_first(Bayes& b, const core::Fact& f) {
  if (!f.data.is_object()) return;
  auto it = f.data.find("project");
  if (it == f.data.end() || !it->is_string()) return;
  const std::string project = it->get<std::string>();
  if (!take_signal(b, f.at / kDay, fmt::format("put_first|{}|{}", f.actor, project))) return;
  Value& v = value_of(b, project);
  // Compares with the fixed prior mean, not the current belief, so repeated requests teach less
  // and less once the belief lies well above it.
  probit_update(v.belief, 1, bayes::kValuePriorMean, kPutFirstNoise);
  v.signals += 1;
}

void learn_decision(Bayes& b, const core::Fact& f) {
  const std::string check = core::fact_data_str(f, "check");
  if (!check.empty()) {
    // Replaces the whole job state, including a description that an earlier run end made up from
    // the check's name and seconds.
    if (auto d = fact_description(f)) b.jobs[fmt::format("{}/{}", f.repo, check)] = JobState{*d};
  }
  const std::vector<Offer> offers = read_fact_offers(f);
  // Every offer refreshes its kit, chosen or not, and even when the decision itself is not stored
  // below.
  for (const Offer& o : offers)
    b.kits[o.backend] = Kit{o.size, o.ephemeral, o.price_per_min, o.min_billed_secs, o.start_latency, o.cost};
  const std::string acted = core::fact_data_str(f, "acted");
  const std::string id = core::fact_data_str(f, "decision");
  auto at = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) { return o.backend == acted; });
  if (at == offers.end() || id.empty()) return;
  const uint64_t day = f.at / kDay;
  // Old decisions are swept on the first stored decision of a new day, not on each one.
  if (day != b.pruned) {
    // Guards the unsigned subtraction for times within the first week of the clock.
    const uint64_t floor = f.at > kDecisionMemory ? f.at - kDecisionMemory : 0;
    std::erase_if(b.decisions, [&](const auto& e) { return e.second.at < floor; });
    b.pruned = day;
  }
  BayesDecided d{f.at, f.repo, core::fact_data_str(f, "project"), static_cast<size_t>(at - offers.begin()), {}};
  d.seen.reserve(offers.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    const Offer& o = offers[i];
    // The recorded guess is what ratings compare; the offer's own run_secs is stored beside it,
    // because the run end needs the quote itself.
    const double secs = bayes_recorded_guess(f.data, i, o.backend, "secs").value_or(o.run_secs);
    const double cost = bayes_recorded_guess(f.data, i, o.backend, "cost").value_or(static_cast<double>(o.cost));
    d.seen.push_back(Seen{o.backend, o.start_latency, o.run_secs, secs, cost});
  }
  b.decisions[id] = std::move(d);
}

// The seconds a run's description is made from.
double run_seconds(const DurationSeen& seen, const core::Fact& f) {
  double s = 0;
  if (const auto* e = std::get_if<DurationExact>(&seen)) s = e->secs;
  else if (const auto* m = std::get_if<DurationMinutes>(&seen)) s = m->upper;
  else if (const auto* a = std::get_if<DurationAtLeast>(&seen)) s = a->secs;
  else s = fact_data_number(f, "seconds").value_or(0);
  // At least one second, so that a missing or zero length still gives a usable figure.
  return std::max(s, 1.0);
}

// Decides whether a run may touch the duration state. A run known only to have lasted at least
// some time counts just for the three stop reasons below; with another reason it can still teach
// an outcome.
bool teaches_duration(const DurationSeen& seen) {
  if (std::holds_alternative<std::monostate>(seen)) return false;
  if (const auto* a = std::get_if<DurationAtLeast>(&seen))
    return a->reason == CensorReason::superseded || a->reason == CensorReason::cancelled ||
           a->reason == CensorReason::limit;
  return true;
}

// The rates' and the memories' losses of an observation on a cell that has
// runs, each the duration log score under its own predictive (the rates'
// posteriors before the observation).
void charge_cell_mix(const Bayes& b, const bayes::DenseShape& global, Runs& cell, const DurationSeen& seen,
                     const std::array<Predictive, 4>& rates, const bayes::MixWeights& w) {
  // One shape serves all rates and memories here, so their losses differ only through centre and
  // spread.
  const std::array<double, 5> z = bayes::shape_z(global, &cell.shape);
  std::array<double, 4> loss{};
  for (size_t i = 0; i < 4; ++i) loss[i] = duration_log_score(seen, bayes::predictive_quantiles(b, rates[i], z));
  boost::container::small_vector<double, 3> memory_loss(w.within.size());
  for (size_t j = 0; j < w.within.size(); ++j)
    memory_loss[j] =
        duration_log_score(seen, bayes::predictive_quantiles(b, bayes::mix_predictive(rates, w.within[j]), z));
  bayes::mix_charge(cell.mix, loss, std::span<const double>(memory_loss.data(), memory_loss.size()));
}

// Files the observation by how precisely it is known: logs of exact seconds as sums, lower bounds
// and whole minutes as counts per value.
void add_observation(Part& p, const DurationSeen& seen) {
  if (const auto* e = std::get_if<DurationExact>(&seen)) {
    const double l = std::log(e->secs);
    p.exact.n += 1;
    p.exact.sum += l;
    p.exact.sumsq += l * l;
  } else if (const auto* a = std::get_if<DurationAtLeast>(&seen)) {
    // The bit pattern of the double is the key, so equal bounds share a count and the exact bound
    // can be recovered.
    p.above[std::bit_cast<uint64_t>(a->secs)] += 1;
  } else if (const auto* m = std::get_if<DurationMinutes>(&seen)) {
    p.minutes[static_cast<uint64_t>(std::round(m->upper / 60))] += 1;
  }
}

// The keys a run end looks up, built in buffers kept for the thread: a key
// the state already holds is found without allocating.
struct RunKeys {
  // One buffer per key, because several of these keys are in use at the same time.
  std::string job, cell, decision, run, cls, repo, green;
};

void learn_check_end(Bayes& b, bayes::DenseShape& global, bayes::RatesMemo& memo,
                     const core::Fact& f) {
  thread_local RunKeys keys;
  const std::string_view check = fact_text(f, "check");
  const std::string_view backend = fact_text(f, "backend");
  if (f.repo.empty() || check.empty() || backend.empty()) return;
  const std::string_view kind = fact_text(f, "kind");
  if (kind == "agent" || kind == "hit") return;
  const std::string_view outcome = fact_text(f, "outcome");
  const bool cancelled = outcome == "superseded" || outcome == "cancelled";
  const DurationSeen seen = check_duration_seen(f);
  // Returns before any state is touched: a stopped run of unknown length has nothing to teach.
  if (cancelled && std::holds_alternative<std::monostate>(seen)) return;
  Kit& kit = b.kits[std::string(backend)];
  kit.size = fact_size(f);
  const std::string& job_key = bayes::key_in(keys.job, "", {f.repo, check});
  const std::string& cell_key = bayes::key_in(keys.cell, "", {f.repo, check, backend});
  // 1. The job.
  JobState& job = b.jobs[job_key];
  if (!job.desc) {
    job.desc = describe_check(check, run_seconds(seen, f));
    job.kept.changed();
  }
  const Description desc = *job.desc;
  auto cit = b.cells.find(cell_key);
  const double weight_before = cit == b.cells.end() ? 0 : bayes::cell_weight(cit->second);
  // Warm means the cell had weight before this run on a machine that persists, so a cell's first
  // run is filed under the cold class.
  const JobOnMachine jom = job_on_machine(desc, kit.size, kit.ephemeral, weight_before > 0 && !kit.ephemeral);
  const std::string jom_key = job_on_machine_key(jom);
  // 2. The quote the run was placed on.
  std::optional<double> quote;
  keys.decision.assign(fact_text(f, "decision"));
  if (auto dit = b.decisions.find(keys.decision); dit != b.decisions.end()) {
    for (const Seen& s : dit->second.seen) {
      if (s.backend != backend) continue;
      if (s.est > 0) quote = s.est;
      break;
    }
  }
  if (teaches_duration(seen)) {
    const auto* exact = std::get_if<DurationExact>(&seen);
    // The cell's predictive before the run is learned, which its residual
    // is measured against (step 4): taken before the first-run correction
    // of step 3 changes the prediction of an empty cell.
    const Runs* before = cit == b.cells.end() ? nullptr : &cit->second;
    std::optional<std::array<Predictive, 4>> rates;
    std::optional<Predictive> pred;
    // The cell's mixture weights before the run (its mixture changes only
    // in step 5).
    bayes::MixWeights weights;
    // Taken before this run moves the pooled sums, so the prior does not already contain it.
    const bayes::SigmaPrior prior = bayes::sigma_prior(b);
    if (weight_before > 0) {
      // A positive weight implies the cell was found, so the pointer is not null here.
      rates = bayes::rate_posteriors(prior, *before, quote, memo, false);
      weights = bayes::mix_weights(before->mix);
      pred = bayes::mix_predictive(*rates, weights.final);
    } else {
      pred = bayes::cell_predictive(b, prior, nullptr, quote, jom);
    }
    // 3. Cold learning: the first exact run of a cell against its quote.
    if (exact && weight_before <= 0 && quote) {
      // A 120 s run on a 60 s quote gives ln 2 = 0.69. The key names the kind of job and machine,
      // not the repo, so new cells elsewhere share the correction.
      const double d = std::log(exact->secs) - std::log(std::max(*quote, 1.0));
      Stats& c = b.cold[jom_key];
      c.n += 1;
      c.sum += d;
      c.sumsq += d * d;
    }
    // 4. The residual shape, against that predictive.
    if (cit == b.cells.end()) cit = b.cells.emplace(cell_key, Runs{}).first;
    Runs& cell = cit->second;
    cell.kept.changed();
    // Posteriors kept for this cell go stale once the run is added, but the step above still had
    // use for them.
    memo.forget(&cell);
    if (pred) {
      double x = 0;
      if (exact) x = exact->secs;
      else if (const auto* m = std::get_if<DurationMinutes>(&seen)) x = m->lower;
      else if (const auto* a = std::get_if<DurationAtLeast>(&seen)) x = a->secs;
      // A minute range starting at 0 has no logarithm and leaves the shape alone.
      if (x > 0) {
        const double z = (std::log(x) - pred->mean) / std::max(pred->sd(), 1e-9);
        if (std::isfinite(z)) {
          const int64_t bin = bayes::shape_bin(z);
          bayes::add_residual(cell.shape, nullptr, bin, exact != nullptr);
          // The stored shape and its dense copy take the same residual, so the copy need not be
          // rebuilt.
          bayes::add_residual(b.shape, &global, bin, exact != nullptr);
        }
      }
    }
    // 5. The mixture's scores, then every rate decays and takes the run.
    if (rates) charge_cell_mix(b, global, cell, seen, *rates, weights);
    if (cell.by.size() < 4) cell.by.resize(4);
    // A copy, since the loop changes the original and step 6 needs both states.
    const Stats stats_before = cell.by[0].exact;
    for (size_t i = 0; i < 4; ++i) {
      decay_part(cell.by[i], bayes::kRates[i]);
      add_observation(cell.by[i], seen);
    }
    // 6. The pooled spread and the cells' log-variance sums.
    const Stats& stats_after = cell.by[0].exact;
    const Contribution pb = pooled_part(stats_before), pa = pooled_part(stats_after);
    b.pooled.ss += pa.ss - pb.ss;
    b.pooled.df += pa.df - pb.df;
    spreads_move(b.spreads, stats_before, -1);
    spreads_move(b.spreads, stats_after, +1);
    // 7. Counters and the grain of whole seconds.
    if (std::holds_alternative<DurationAtLeast>(seen)) b.censored += 1;
    else b.runs += 1;
    if (exact) {
      // The bound is 2^64, beyond which the cast is undefined. A grain of 90 that meets a 60 s run
      // becomes 30.
      if (exact->secs == std::floor(exact->secs) && exact->secs < 18446744073709551616.0)
        b.grain = std::gcd(b.grain, static_cast<uint64_t>(exact->secs));
      else
        b.fractional = true;
    }
  }
  // 8. Judged counts and greens.
  if (cancelled) return;
  const std::optional<OutcomeClass> cls = check_outcome_class(f);
  if (!cls) return;
  const std::string& run_key = bayes::key_in(keys.run, "j/", {f.repo, check, backend});
  const std::string& class_key = bayes::key_in(keys.cls, "c/", {jom_key});
  // Both keys take the same count; the cell's share is subtracted from the class's again when an
  // offer's chance is made.
  for (const std::string* k : {&run_key, &class_key}) {
    Beta& beta = b.ok[*k];
    if (*cls == OutcomeClass::error) beta.b += 1;
    else beta.a += 1;
  }
  if (*cls == OutcomeClass::error) return;
  const bool green = *cls == OutcomeClass::green;
  const std::string& repo_key = bayes::key_in(keys.repo, "g/", {f.repo});
  auto rit = b.green.find(repo_key);
  // The repo's chance is read before this result enters it, because it serves as the prior that
  // scores the check's greens.
  const double p = bayes::green_chance(rit == b.green.end() ? nullptr : &rit->second, 0.8);
  greens_learn(b.green[bayes::key_in(keys.green, "g/", {f.repo, check})], p, green);
  greens_learn(b.green[repo_key], 0.8, green);
}

}  // namespace detail_bayes_learn

void BayesModel::learn(const core::Fact& f) {
  using namespace detail_bayes_learn;
  // Makes the kept place answer stale, whatever the fact's kind.
  ++version_;
  if (f.kind == "check_end") {
    // Called for its effect: it fills dense_, which the next line dereferences.
    global_shape();
    learn_check_end(state_, *dense_, rates_, f);
  }
  else if (f.kind == "brain_decision")
    learn_decision(state_, f);
  else if (f.kind == "rating") learn_rating(state_, f);
  else if (f.kind == "put_first") learn_put_first(state_, f);
  state_.learned = Mark{f.at, f.id};
}

}  // namespace halvorix::brain
