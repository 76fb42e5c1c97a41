/*
 * Learns from finished checks how much memory and how many cores each one uses, and advises a size
 * from the options on offer. Learning folds each fact into per-check sums: memory peaks, kills,
 * and time and busy cores per vCPU count. Advice first drops options below the memory floor, then
 * compares price times expected seconds among the rest, and may name one larger size to try. The
 * whole state is held in one value that can be saved and loaded as JSON.
 */
#include "brain/sizing.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "brain/check_end.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

namespace detail_sizing {

const ModelCard& card() {
  static const ModelCard c{
      "the vCPUs and memory to run each check on: the least billed cost per run, a doubling only where it at least "
      "halves the time at the live price ratio",
      "the need each placement quotes every backend at; the place champion still picks the backend; never a check "
      "result",
      {{"check_end", "used", "the vCPUs a run had, its busy cores, its peak memory, OOM kills"},
       {"check_end", "seconds", "how long it took there"}},
      "nothing tuned: the rule is the owner's, the prices are live",
      {"a check's time is modelled as its work over the cores it keeps busy, so a check that is limited by disk or "
       "network is predicted faster on fewer cores than it is until it runs there",
       "a run that kept every core busy tries the next step up once; until then more cores are not predicted",
       "a run with no measured vCPUs says nothing of sizing"}};
  return c;
}

std::string check_key(std::string_view repo, std::string_view check) {
  std::string k(repo);
  // The NUL keeps the pairs "ab", "c" and "a", "bc" apart, which plain joining would not.
  k.push_back('\0');
  k.append(check);
  return k;
}

// A field of `used` that is a whole number not below 0.
std::optional<uint64_t> unsigned_of(const nlohmann::json& used, std::string_view key) {
  return base::json_whole(base::json_member(used, key));
}

uint64_t saturating_ceil(double v) {
  const double up = std::ceil(v);
  // Written as a negation so that NaN also becomes 0. Values from 2^64 up are capped, because
  // converting them to an integer is undefined.
  if (!(up > 0)) return 0;
  if (up >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(up);
}

// The step with the most timed runs, the smaller size on a tie.
const std::pair<const uint32_t, SizingStep>* most_run(const SizingCheck& c) {
  // The strict comparison over ascending sizes is what leaves a tie with the smaller one.
  const std::pair<const uint32_t, SizingStep>* best = nullptr;
  for (const auto& e : c.steps)
    if (e.second.runs > 0 && (!best || e.second.runs > best->second.runs)) best = &e;
  return best;
}

}  // namespace detail_sizing

nlohmann::json sizing_state_to_json(const Sizing& s) { return form::to_value(s); }

Result<Sizing> sizing_state_from_json(nlohmann::json v) { return form::read_value<Sizing>(std::move(v)); }

uint64_t check_memory_floor(const SizingCheck& c) {
  // The sample standard deviation, which needs two peaks. Peaks of 100 and 200 give rss_m2 = 5000
  // and a deviation of 70.7, so the floor is 200 + 70.7 rounded up, 271.
  const double s = c.rss_n >= 2 ? std::sqrt(c.rss_m2 / static_cast<double>(c.rss_n - 1)) : 0.0;
  const uint64_t above_peaks = detail_sizing::saturating_ceil(static_cast<double>(c.rss_max) + s);
  // A kill shows that this much memory was not enough, so the floor lies one above it. Zero means
  // no kill was recorded, and the largest value is kept as is to avoid wrapping to 0.
  const uint64_t above_kills =
      c.oom_floor == 0 ? 0 : (c.oom_floor == std::numeric_limits<uint64_t>::max() ? c.oom_floor : c.oom_floor + 1);
  return std::max(above_peaks, above_kills);
}

// Sizes are tried from the largest down. With 5 measured runs of which 2 were pinned, 4 < 5 holds,
// and busy cores summing to 12 give a parallelism of 2.4. A size with no measured runs fails the
// test and is passed over.
std::optional<Parallelism> check_parallelism(const SizingCheck& c) {
  // A size on which most measured runs left a core idle was big enough:
  // what they kept busy is the check's own parallelism.
  for (auto it = c.steps.rbegin(); it != c.steps.rend(); ++it)
    if (2 * it->second.pinned < it->second.busy_n)
      return Parallelism{false, it->second.busy / static_cast<double>(it->second.busy_n)};
  const auto* most = detail_sizing::most_run(c);
  if (!most || most->second.busy_n == 0) return std::nullopt;
  // At least half of the measured runs filled each size, so the mean may understate what the check
  // could use; the true flag marks it as capped.
  return Parallelism{true, most->second.busy / static_cast<double>(most->second.busy_n)};
}

const ModelCard& SizingModel::card() const { return detail_sizing::card(); }

// The order of the steps decides what a run teaches. Memory is recorded first, so a run that
// failed or was stopped still counts towards the peaks; timing is added only for runs that pass
// the later tests, and busy cores only where a usable reading exists.
void SizingModel::learn(const core::Fact& f) {
  if (f.kind != "check_end") return;
  const std::string_view kind = fact_text(f, "kind");
  if (kind == "agent" || kind == "hit") return;
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* used = &kEmpty;
  if (f.data.is_object())
    if (auto it = f.data.find("used"); it != f.data.end() && it->is_object()) used = &*it;
  const std::optional<uint64_t> vcpus = detail_sizing::unsigned_of(*used, "vcpus");
  // The upper bound makes the later narrowing to 32 bits lossless.
  if (!vcpus || *vcpus == 0 || *vcpus > std::numeric_limits<uint32_t>::max()) return;
  SizingCheck& c = state_.checks[detail_sizing::check_key(f.repo, fact_text(f, "check"))];
  if (const std::optional<uint64_t> peak = detail_sizing::unsigned_of(*used, "rss_peak")) {
    const double e = static_cast<double>(*peak);
    c.rss_n += 1;
    c.rss_max = std::max(c.rss_max, *peak);
    // Welford's running variance: the first factor uses the mean before this peak and the second
    // the mean after it, so the update of the mean must stand between them.
    const double d = e - c.rss_mean;
    c.rss_mean += d / static_cast<double>(c.rss_n);
    c.rss_m2 += d * (e - c.rss_mean);
  }
  // A run killed for memory gives no timing.
  if (const std::optional<uint64_t> kills = detail_sizing::unsigned_of(*used, "oom_kills"); kills && *kills != 0) {
    const std::optional<uint64_t> total = detail_sizing::unsigned_of(*used, "memory_total");
    // Without a recorded total, the highest peak seen stands in, which already includes this run's
    // own peak.
    c.oom_floor = std::max(c.oom_floor, total.value_or(c.rss_max));
    return;
  }
  const std::string_view stop = fact_text(f, "stop");
  const std::string_view outcome = fact_text(f, "outcome");
  // A missing stop reason is accepted. A red result counts as much as a green one, since both mean
  // the check ran to a verdict.
  if ((!stop.empty() && stop != "completed") || (outcome != "red" && outcome != "green")) return;
  const std::optional<double> secs = fact_data_number(f, "seconds");
  if (!secs || !(*secs > 0)) return;
  SizingStep& step = c.steps[static_cast<uint32_t>(*vcpus)];
  // Counted before the busy reading is examined, so runs can exceed busy_n; each mean must divide
  // by its own count.
  step.runs += 1;
  step.secs += *secs;
  auto avg = used->find("cpu_avg");
  if (avg == used->end() || !avg->is_number()) return;
  const double busy = avg->get<double>();
  if (!std::isfinite(busy) || busy < 0) return;
  step.busy += busy;
  step.busy_n += 1;
  // Pinned means less than or exactly one core was idle on average: on 4 vCPUs, 3.0 busy cores
  // count and 2.9 do not. On 1 vCPU every accepted reading counts.
  if (busy + 1.0 >= static_cast<double>(*vcpus)) step.pinned += 1;
}

std::optional<SizeAdvice> SizingModel::size_advice(std::string_view repo, std::string_view check,
                                                   std::span<const SizeOption> options) const {
  // A check never seen gets an empty history: its floor is 0 and it has no base size, so it is
  // advised the smallest size on offer.
  static const SizingCheck kNever;
  auto found = state_.checks.find(detail_sizing::check_key(repo, check));
  const SizingCheck& c = found == state_.checks.end() ? kNever : found->second;
  const uint64_t floor = check_memory_floor(c);
  // The cheapest shape of each size that holds the floor, smallest first.
  std::map<uint32_t, double> candidates;
  for (const SizeOption& o : options) {
    if (o.memory < floor || o.vcpus == 0) continue;
    const double price = static_cast<double>(o.price);
    auto [it, added] = candidates.try_emplace(o.vcpus, price);
    if (!added) it->second = std::min(it->second, price);
  }
  // No option holds the floor, so there is no advice at all rather than one that is too small.
  if (candidates.empty()) return std::nullopt;
  const auto* base = detail_sizing::most_run(c);
  const std::optional<Parallelism> par = check_parallelism(c);
  // Without a timed run and a busy reading no time can be predicted, so the smallest candidate is
  // taken.
  if (!base || !par) return SizeAdvice{floor, candidates.begin()->first, std::nullopt};
  const double base_v = static_cast<double>(base->first);
  const double base_secs = base->second.secs / static_cast<double>(base->second.runs);
  // A size that was timed uses its own mean. Otherwise the base time is scaled by how far each
  // size falls short of the parallelism: with 3 cores of parallelism and 100 s on 4 vCPUs, 2 vCPUs
  // are predicted at 100 * 1.5 = 150 s, and 8 vCPUs stay at 100 s.
  const auto secs_on = [&](uint32_t v) {
    auto s = c.steps.find(v);
    if (s != c.steps.end() && s->second.runs > 0) return s->second.secs / static_cast<double>(s->second.runs);
    return base_secs * std::max(par->cores / v, 1.0) / std::max(par->cores / base_v, 1.0);
  };
  // Capped: a size above the one it ran on most competes only once it has
  // run there (the probe is how it gets there).
  const auto competes = [&](uint32_t v) { return !par->capped || v <= base->first || c.steps.contains(v); };
  std::optional<std::pair<uint32_t, double>> choice;
  for (const auto& [v, price] : candidates) {
    if (!competes(v)) continue;
    const double cost = price * secs_on(v);
    // Candidates ascend, so accepting an equal cost favours the larger size. Price 1 for 100 s on
    // 2 vCPUs and price 2 for 50 s on 4 both cost 100, and 4 is chosen: a doubling that halves the
    // time is worth taking.
    if (!choice || std::strong_order(cost, choice->second) <= 0) choice = std::pair{v, cost};
  }
  // Nothing competes when the check is capped and every candidate is an unrun size above its base,
  // for instance after the memory floor rose. The smallest candidate is then used.
  const uint32_t chosen = choice ? choice->first : candidates.begin()->first;
  SizeAdvice out{floor, chosen, std::nullopt};
  auto at = c.steps.find(chosen);
  // The reverse of the idle-core test in check_parallelism: at least half of the measured runs at
  // the chosen size were pinned, so more cores might help.
  if (at != c.steps.end() && at->second.busy_n > 0 && at->second.busy_n <= 2 * at->second.pinned) {
    auto next = candidates.upper_bound(chosen);
    // Only the next candidate up is proposed, and only until a timed run creates its step. A probe
    // killed for memory creates none, but raises the floor.
    if (next != candidates.end() && !c.steps.contains(next->first)) out.probe_vcpus = next->first;
  }
  return out;
}

nlohmann::json SizingModel::status() const {
  nlohmann::json checks = nlohmann::json::object();
  for (const auto& [key, c] : state_.checks) {
    std::string name = key;
    // The key's NUL separator becomes a space so the name reads as plain text in the report.
    std::replace(name.begin(), name.end(), '\0', ' ');
    nlohmann::json vcpus = nlohmann::json::object();
    for (const auto& [v, s] : c.steps)
      vcpus[std::to_string(v)] = {
          {"runs", s.runs},
          {"secs", s.runs ? nlohmann::json(s.secs / static_cast<double>(s.runs)) : nlohmann::json(nullptr)},
          {"busy_cores", s.busy_n ? nlohmann::json(s.busy / static_cast<double>(s.busy_n)) : nlohmann::json(nullptr)},
          {"pinned", s.pinned}};
    const std::optional<Parallelism> p = check_parallelism(c);
    checks[name] = {{"vcpus", std::move(vcpus)},
                    {"parallelism", p ? nlohmann::json(p->cores) : nlohmann::json(nullptr)},
                    {"capped", p && p->capped},
                    {"memory_floor", check_memory_floor(c)},
                    {"oom_floor", c.oom_floor}};
  }
  return {{"checks", std::move(checks)}};
}

Result<nlohmann::json> SizingModel::save_state() const { return sizing_state_to_json(state_); }

Status SizingModel::load_state(nlohmann::json value) {
  // The value is parsed in full before the state is replaced, so a failed read leaves the current
  // state untouched.
  HX_ASSIGN(Sizing s, sizing_state_from_json(std::move(value)));
  state_ = std::move(s);
  return ok();
}

}  // namespace halvorix::brain
