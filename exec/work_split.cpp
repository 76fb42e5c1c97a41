/*
 * Decides which machine runs each task by pricing whole arrangements and keeping the cheapest one
 * met. split_work takes raw lane numbers from the current brain or else from search_lanes;
 * settle_lanes turns them into places that respect needs and pins, and zazo_cost prices the result
 * with one lane_cost for each lane in use and one for the phase after the lanes. The search
 * settles and prices its trials with the same two functions, so a change to either also shifts
 * what it picks. Task indexes tie the vectors together, and needs must point to lower indexes to
 * count.
 */
#include "exec/work_split.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <set>

#include "exec/chooser_brain.hpp"

namespace halvorix::exec {

namespace detail_work_split {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The larger of two, a not-a-number value ignored.
double larger(double a, double b) {
  // With NaN, std::max would answer by argument order; here NaN comes out only when both are NaN.
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::max(a, b);
}

void renumber(std::vector<uint64_t>& raw) {
  const std::set<uint64_t> used(raw.begin(), raw.end());
  std::map<uint64_t, uint64_t> to;
  // The set is sorted, so order is kept while gaps close: {0, 3, 1, 3} becomes {0, 2, 1, 2}.
  for (uint64_t n : used) to.emplace(n, to.size());
  for (uint64_t& r : raw) r = to[r];
}

}  // namespace detail_work_split

double split_value_per_second(const SplitProblem& p) {
  // Example: 3.6 an hour gives 1000 millionths a second; a negative value counts as 0.
  return std::max(p.value_per_hour, 0.0) * 1'000'000.0 / 3'600.0;
}

LaneFinish lane_cost(const std::vector<SplitTask>& tasks, const LaneProfile& profile,
                     const std::vector<uint64_t>& members, double start, double value_per_second) {
  using namespace detail_work_split;
  std::map<uint64_t, double> finish;
  double sum = 0;
  for (uint64_t m : members) {
    if (m >= tasks.size()) continue;
    double ready = 0;
    // Ascending members mean that a need in this lane already has its finish. A need elsewhere is
    // not found and adds nothing here; the caller covers it through `start`.
    for (uint64_t n : tasks[m].needs)
      if (auto it = finish.find(n); it != finish.end()) ready = larger(ready, it->second);
    finish[m] = ready + tasks[m].seconds;
    sum += tasks[m].seconds;
  }
  double chain = 0;
  for (const auto& [_, f] : finish) chain = larger(chain, f);
  const double parallel = std::isnan(profile.parallel) || profile.parallel < 1 ? 1.0 : profile.parallel;
  // A lane lasts at least as long as its longest chain of needs and its work shared over the
  // parallel slots: independent tasks of 60 s and 30 s with parallel 2 give max(60, 45) = 60.
  const double busy = larger(chain, sum / parallel);
  const double run = busy + profile.setup_secs;
  LaneFinish out;
  out.finish = start + profile.start_secs + run;
  // The limit is held against setup and tasks without the boot delay. The finish is already set,
  // so a lane that is too long still reports one beside its infinite cost.
  if (profile.limit_secs > 0 && run > profile.limit_secs) {
    out.cost = kInf;
    return out;
  }
  const double billed = larger(run, double(profile.min_billed_secs));
  const double p = std::clamp(profile.pressure, 0.0, 1.0);
  // The factor p / (1 - p) is 1 at 0.5 and 9 at 0.9; p = 1 is taken apart because it would divide
  // by zero.
  const double pressure_term = p >= 1 ? kInf : value_per_second * (profile.start_secs + run) * p / (1 - p);
  out.cost = double(profile.price_per_minute) * std::ceil(billed / 60.0) + pressure_term;
  return out;
}

std::vector<uint64_t> free_tasks(const std::vector<SplitTask>& tasks) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < tasks.size(); ++i)
    if (tasks[i].needs.empty() && !tasks[i].pinned) out.push_back(i);
  return out;
}

std::vector<uint64_t> lane_members(const std::vector<LanePlace>& places, uint64_t lane) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < places.size(); ++i)
    if (places[i].on_lane && places[i].lane == lane) out.push_back(i);
  return out;
}

std::vector<uint64_t> after_lane_members(const std::vector<LanePlace>& places) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < places.size(); ++i)
    if (!places[i].on_lane) out.push_back(i);
  return out;
}

double lane_start_after(const std::vector<SplitTask>& tasks, const std::vector<LanePlace>& places,
                        const std::vector<double>& lane_finish) {
  using namespace detail_work_split;
  double start = 0;
  for (uint64_t m : after_lane_members(places)) {
    if (m >= tasks.size()) continue;
    // Needs on tasks that are themselves after the lanes are passed over; lane_cost chains those
    // within the phase.
    for (uint64_t n : tasks[m].needs)
      if (n < places.size() && places[n].on_lane && places[n].lane < lane_finish.size())
        start = larger(start, lane_finish[places[n].lane]);
  }
  return start;
}

double zazo_cost(const SplitProblem& p, const std::vector<LanePlace>& places) {
  using namespace detail_work_split;
  const double vps = split_value_per_second(p);
  uint64_t lanes = 0;
  for (const LanePlace& pl : places)
    if (pl.on_lane) lanes = std::max(lanes, pl.lane + 1);
  std::vector<double> finish(lanes, 0.0);
  double total = 0;
  double longest = 0;
  for (uint64_t k = 0; k < lanes; ++k) {
    const std::vector<uint64_t> members = lane_members(places, k);
    if (members.empty()) continue;
    const LaneFinish f = lane_cost(p.tasks, k == 0 ? p.first : p.other, members, 0, vps);
    total += f.cost;
    finish[k] = f.finish;
    longest = larger(longest, f.finish);
  }
  if (const std::vector<uint64_t> after = after_lane_members(places); !after.empty()) {
    const double start = lane_start_after(p.tasks, places, finish);
    // The phase is priced as a further run on the first profile, so its setup, minimum and started
    // minutes are charged again beside lane 0's.
    const LaneFinish f = lane_cost(p.tasks, p.first, after, start, vps);
    total += f.cost;
    longest = larger(longest, f.finish);
  }
  return total + vps * longest;
}

std::vector<LanePlace> settle_lanes(const SplitProblem& p, const std::vector<uint64_t>& raw) {
  std::vector<LanePlace> out;
  out.reserve(p.tasks.size());
  for (uint64_t i = 0; i < p.tasks.size(); ++i) {
    const SplitTask& t = p.tasks[i];
    // The raw number counts just for an unpinned task without needs; a task with needs takes its
    // lane from them below.
    uint64_t c = t.pinned || i >= raw.size() ? 0 : raw[i];
    if (t.needs.empty()) {
      out.push_back({true, c});
      continue;
    }
    const uint64_t first = t.needs.front();
    bool ok = first < i && out[first].on_lane;
    if (ok) c = out[first].lane;
    for (size_t k = 1; ok && k < t.needs.size(); ++k) {
      const uint64_t n = t.needs[k];
      // All needs must sit on one lane. With needs on lanes 0 and 1 the task goes after the lanes,
      // and so does whatever needs it in turn.
      ok = n < i && out[n].on_lane && out[n].lane == c;
    }
    if (ok && !(t.pinned && c != 0))
      out.push_back({true, c});
    else
      out.push_back({false, 0});
  }
  return out;
}

std::vector<uint64_t> search_lanes(const SplitProblem& p) {
  using namespace detail_work_split;
  const size_t n = p.tasks.size();
  std::vector<double> weight(n);
  for (size_t i = 0; i < n; ++i) weight[i] = p.tasks[i].seconds;
  // Going backwards, a task's weight is complete before it is passed to its needs. For a chain of
  // 10, 20 and 5 s the weights are 35, 25 and 5.
  for (size_t i = n; i-- > 0;)
    for (uint64_t need : p.tasks[i].needs)
      if (need < i) weight[need] += weight[i];

  std::vector<uint64_t> order = free_tasks(p.tasks);
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    // strong_order also ranks NaN, which keeps the comparison valid for the sort; equal weights
    // stay in index order.
    return std::strong_order(weight[a], weight[b]) == std::strong_ordering::greater;
  });

  std::vector<uint64_t> raw(n, 0);
  double best = zazo_cost(p, settle_lanes(p, raw));
  const bool any_pinned = std::any_of(p.tasks.begin(), p.tasks.end(), [](const SplitTask& t) { return t.pinned; });
  // Without a pinned task the heaviest free task anchors lane 0.
  for (size_t v = any_pinned ? 0 : 1; v < order.size(); ++v) {
    const uint64_t t = order[v];
    // One number above the highest in use offers the task a fresh lane of its own.
    const uint64_t e = *std::max_element(raw.begin(), raw.end()) + 1;
    const uint64_t f = raw[t];
    for (uint64_t g = 0; g <= e; ++g) {
      if (g == f) continue;
      std::vector<uint64_t> trial = raw;
      trial[t] = g;
      const double cost = zazo_cost(p, settle_lanes(p, trial));
      // Strictly lower, so on a tie the earlier arrangement stays.
      if (cost < best) {
        raw = std::move(trial);
        best = cost;
      }
    }
    // Some task always keeps raw number 0, so lane 0 keeps its profile, and the other lanes share
    // one; `best` therefore still fits after the renumbering.
    renumber(raw);
  }
  return raw;
}

std::vector<LanePlace> split_work(const SplitProblem& p) {
  if (p.tasks.empty()) return {};
  std::optional<std::vector<uint64_t>> raw;
  if (auto brain = current_brain()) raw = brain->propose_lanes(p);
  // A proposal of the wrong length is dropped whole; one of the right length is still settled
  // below, so it cannot override needs or pins.
  if (!raw || raw->size() != p.tasks.size()) raw = search_lanes(p);
  std::vector<LanePlace> places = settle_lanes(p, *raw);
  if (std::isfinite(zazo_cost(p, places))) return places;
  // Every arrangement breaks a limit, or new machines cannot be had: only
  // tasks without needs keep their lanes.
  for (uint64_t i = 0; i < places.size(); ++i)
    if (!p.tasks[i].needs.empty()) places[i] = {false, 0};
  return places;
}

}  // namespace halvorix::exec
