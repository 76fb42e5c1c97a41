/*
 * Turns goal records into the JSON flow report: latencies, queue depth and landing counts, over
 * time windows and in day and hour rows. flow_report picks the repos and asks window_report for
 * the windows and goal_bucket for the rows; both use the same collectors, which filter by scope
 * and by the time a step ended. Nothing is kept between calls, so the numbers depend on the inputs
 * and `now`. Depth samples have to come in rising time order, because queue_now takes the last as
 * the newest and depth_stats lets each run until its successor. merged_to_live_samples stands
 * apart and joins swaps with landings.
 */
#include "daemon/goal/flow_report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/moves/small_moves.hpp"

namespace halvorix::daemon {

namespace detail_flow_report {

using json = nlohmann::json;

// Seconds a depth sample speaks for when no newer one follows, 20 minutes; after that the depth
// counts as unknown.
constexpr uint64_t kHeldAtMost = 1200;
constexpr uint64_t kBeforeReach = 5'356'800;  // 62 days: older goal days are pruned
// How far back the daily rows go when the caller names no hours.
constexpr uint64_t kTwoWeeks = 1'209'600;

// Stops at 0, since a plain unsigned subtraction would wrap to a time far in the future.
uint64_t back(uint64_t now, uint64_t secs) { return now > secs ? now - secs : 0; }

// A window [from, to): a time t lies in it when from <= t < to.
struct Window {
  uint64_t from = 0;
  uint64_t to = 0;
  bool holds(uint64_t t) const { return t >= from && t < to; }
};

// The scope a report covers: every repo (empty set, `all`), or these.
struct Scope {
  bool all = true;
  std::set<std::string> repos;
  bool has(std::string_view repo) const { return all || repos.contains(std::string(repo)); }
};

// An empty list means every repo, so a caller that wants to cover nothing must not pass one.
Scope scope_of(const std::vector<std::string>& repos) {
  Scope s;
  s.all = repos.empty();
  s.repos.insert(repos.begin(), repos.end());
  return s;
}

// Clocks that disagree can put the end before the start; that gives 0, not a wrapped number.
uint64_t gap(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

// Verdicts whose `seen` is 0 have no known start and are left out.
std::vector<uint64_t> push_to_verdict(const GoalInputs& d, const Scope& s, Window w) {
  std::vector<uint64_t> out;
  for (const auto& v : d.verdicts)
    if (v.seen != 0 && s.has(v.repo) && w.holds(v.at)) out.push_back(gap(v.seen, v.at));
  return out;
}

// Green to merged of the landings outside the fix lane (`lane` false) or
// through it (`lane` true).
std::vector<uint64_t> green_to_landed(const GoalInputs& d, const Scope& s, Window w, bool lane) {
  std::vector<uint64_t> out;
  for (const auto& g : d.landed)
    if (s.has(g.repo) && w.holds(g.at) && g.green != 0 && (g.fix_lane != 0) == lane) out.push_back(gap(g.green, g.at));
  return out;
}

std::vector<uint64_t> fix_lane_waits(const GoalInputs& d, const Scope& s, Window w) {
  std::vector<uint64_t> out;
  for (const auto& g : d.landed)
    if (s.has(g.repo) && w.holds(g.at) && g.fix_lane != 0) out.push_back(gap(g.fix_lane, g.at));
  return out;
}

std::vector<uint64_t> landed_to_live(const GoalInputs& d, const Scope& s, Window w) {
  std::vector<uint64_t> out;
  for (const auto& l : d.live) {
    // A live record without a repo can't be assigned, so it counts in the report over every repo
    // and in no narrower one.
    if (!s.all && (!l.repo || !s.has(*l.repo))) continue;
    if (w.holds(l.live_at) && l.merged_at != 0) out.push_back(gap(l.merged_at, l.live_at));
  }
  return out;
}

// Per (repo, change) the earliest claim; where it lies in the window, the
// time from the red to it.
std::vector<uint64_t> red_to_claimed(const GoalInputs& d, const Scope& s, Window w) {
  // Holds pointers into d.claimed, which stays unchanged while the map is in use.
  std::map<std::pair<std::string, std::string>, const ClaimRecord*> first;
  for (const auto& c : d.claimed) {
    if (!s.has(c.repo)) continue;
    auto [it, fresh] = first.try_emplace({c.repo, c.from}, &c);
    // The strict comparison keeps the first record met when two claims have the same time.
    if (!fresh && c.at < it->second->at) it->second = &c;
  }
  std::vector<uint64_t> out;
  // The window is tested after the earliest claim is chosen. With claims of one change at 100 and
  // 500, the window [400, 600) gets nothing, because the change was already claimed before it.
  for (const auto& [key, c] : first)
    if (w.holds(c->at)) out.push_back(gap(c->raised, c->at));
  return out;
}

json latency(const std::vector<uint64_t>& now, const std::vector<uint64_t>& before) {
  return goal_trend_json(percentiles(now), percentiles(before));
}

// Runs one collector over both windows, so the current and earlier figures come from the same
// filter.
template <class F>
json latency_of(F&& samples, Window now, Window before) {
  return latency(samples(now), samples(before));
}

std::optional<double> number(const json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Null when either side has no mean, as when no depth was known in that window.
json depth_trend(const json& now, const json& before) {
  const auto c = number(now, "mean"), p = number(before, "mean");
  if (!c || !p) return nullptr;
  // The means carry one decimal: as tenths, 2.3 is 23 (a bare cut of the
  // product would make it 22).
  const auto c10 = static_cast<int64_t>(std::floor(*c * 10 + 1e-6)), p10 = static_cast<int64_t>(std::floor(*p * 10 + 1e-6));
  // A change has to pass 10 percent, compared in whole numbers. Against an earlier 2.0, a mean of
  // 2.3 gives 230 > 220 and is "up", while 2.2 gives 220 > 220, which fails, and is "flat". From
  // an earlier 0, a mean of 0.1 is already "up".
  if (c10 * 10 > p10 * 11) return "up";
  if (c10 * 10 < p10 * 9) return "down";
  return "flat";
}

// Both go together, since a trend without the figures it was measured against would mislead.
void null_before(json& metric) {
  metric["before"] = nullptr;
  metric["trend"] = nullptr;
}

uint64_t depth_total(const DepthSample& sample, const Scope& s) {
  uint64_t sum = 0;
  for (const auto& [name, count] : sample.depth)
    if (s.has(name)) sum += count;
  return sum;
}

std::optional<uint64_t> queue_now(const GoalInputs& d, const Scope& s, uint64_t now) {
  if (d.depth.empty()) return std::nullopt;
  const DepthSample& newest = d.depth.back();
  // Testing for a future sample first keeps the subtraction from wrapping. A newest sample 1200
  // seconds old or more gives null, which tells an unknown queue from an empty one.
  if (newest.at > now || now - newest.at >= kHeldAtMost) return std::nullopt;
  return depth_total(newest, s);
}


json scope_entry(const GoalInputs& d, const std::vector<std::string>& repos, std::optional<uint64_t> hours, uint64_t now) {
  const auto q = queue_now(d, scope_of(repos), now);
  return json{{"queue_now", q ? json(*q) : json(nullptr)}, {"windows", goal_window_label(d, repos, hours, now)}};
}

// One row of a day or an hour: the four numbers and the depth over it.
// What every bucket of one report reads: the samples, the scope and now.
struct BucketReport {
  // Borrows its first three members, so the inputs, the scope and the names have to outlive it.
  const GoalInputs& data;
  const Scope& scope;
  const std::vector<std::string>& names;
  uint64_t now = 0;
};

// One bucket of a series: the samples in [start, end), where end is
// start + len, or now + 1 when that comes first (the current day or hour
// covers only what has happened).
json goal_bucket(const BucketReport& r, uint64_t start, uint64_t len) {
  const Window w{start, std::min(start + len, r.now + 1)};
  json row{{"at", start}};
  const auto stats = [](const std::vector<uint64_t>& v) {
    const Percentiles p = percentiles(v);
    return json{{"n", p.count}, {"p50", p.p50}, {"p90", p.p90}, {"p95", p.p95}};
  };
  row["push_to_verdict"] = stats(push_to_verdict(r.data, r.scope, w));
  row["green_to_landed"] = stats(green_to_landed(r.data, r.scope, w, false));
  row["landed_to_live"] = stats(landed_to_live(r.data, r.scope, w));
  row["red_to_claimed"] = stats(red_to_claimed(r.data, r.scope, w));
  // The depth is clipped to the cut-off bucket as well, so the current hour is not credited with
  // time still to come.
  row["queue"] = depth_stats(r.data.depth, r.names, w.from, w.to);
  uint64_t landings = 0;
  // Adds the boolean as 0 or 1.
  for (const auto& g : r.data.landed) landings += r.scope.has(g.repo) && w.holds(g.at);
  row["landings"] = landings;
  return row;
}

// The bucket of day `day` (seconds / 86,400), with its date.
void goal_day_bucket(json& daily, const BucketReport& r, uint64_t day) {
  json row = goal_bucket(r, day * 86400, 86400);
  row["day"] = core::format_day(day * 86400);
  daily.push_back(std::move(row));
}

// The bucket of hour `hour` (seconds / 3,600).
void goal_hour_bucket(json& hourly, const BucketReport& r, uint64_t hour) {
  hourly.push_back(goal_bucket(r, hour * 3600, 3600));
}

std::vector<std::string> project_repos(const std::vector<Repo>& repos, const Project& project) {
  std::vector<std::string> out;
  for (const auto& r : repos)
    if (r.project == project.id) out.push_back(r.repo);
  return out;
}

}  // namespace detail_flow_report

// Gives one sample per swap that can be placed, then fills in from the flow records. A merge time
// of 0 means unknown, and landed_to_live skips records that carry it.
std::vector<LiveSample> merged_to_live_samples(const std::vector<LandedGoal>& landed,
                                               const std::vector<FlowLanded>& flow_landed,
                                               const std::vector<LiveSwap>& swaps,
                                               const std::vector<FlowLive>& flow_live) {
  std::vector<LiveSample> out;
  const bool flow_landed_some = !flow_landed.empty();
  for (const auto& swap : swaps) {
    if (swap.commit.empty()) {
      // Without a commit there is no repo to find; the swap is kept, without one, when flow
      // landings exist and dropped otherwise.
      if (flow_landed_some) out.push_back({"", std::nullopt, swap.landed_at.value_or(0), swap.live_at});
      continue;
    }
    // Goal landings are searched before flow landings and take precedence. They also offer their
    // own landing time when the swap has none.
    auto goal = std::find_if(landed.begin(), landed.end(), [&](const LandedGoal& g) { return g.commit == swap.commit; });
    if (goal != landed.end()) {
      out.push_back({swap.commit, goal->repo, swap.landed_at.value_or(goal->at), swap.live_at});
      continue;
    }
    auto flow = std::find_if(flow_landed.begin(), flow_landed.end(),
                             [&](const FlowLanded& l) { return l.commit == swap.commit; });
    // A commit found in neither list gives no sample.
    if (flow != flow_landed.end()) out.push_back({swap.commit, flow->repo, swap.landed_at.value_or(0), swap.live_at});
  }
  if (flow_landed_some)
    for (const FlowLive& live : flow_live) {
      // The live time alone decides whether a flow record repeats a sample, including one added
      // earlier in this loop.
      const bool known = std::any_of(out.begin(), out.end(), [&](const LiveSample& s) { return s.live_at == live.live_at; });
      if (known) continue;
      // The merge time is worked back from the duration; one that reaches to 0 or below becomes 0,
      // the unknown mark.
      out.push_back({"", std::nullopt, live.live_at > live.secs ? live.live_at - live.secs : 0, live.live_at});
    }
  std::stable_sort(out.begin(), out.end(), [](const LiveSample& a, const LiveSample& b) { return a.live_at < b.live_at; });
  return out;
}

std::vector<LiveSample> merged_to_live_samples(const std::vector<LandedGoal>& landed,
                                               const std::vector<LiveSwap>& swaps) {
  return merged_to_live_samples(landed, {}, swaps, {});
}

// Weighs each depth by the seconds it held. Depth 2 at time 0 and depth 5 at 600, over [0, 3000),
// hold for 600 and 1200 seconds: known_secs is 1800, the mean 4.0 and the p50 5.
nlohmann::json depth_stats(const std::vector<DepthSample>& samples, const std::vector<std::string>& names,
                           uint64_t from, uint64_t to) {
  namespace d = detail_flow_report;
  const d::Scope scope = d::scope_of(names);
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (value, weight)
  uint64_t known = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const DepthSample& s = samples[i];
    // A sample holds until the next one or for 1200 seconds, whichever is shorter, so a gap in
    // sampling stays unknown time and is not filled with an old depth.
    uint64_t end = std::min(s.at + d::kHeldAtMost, i + 1 < samples.size() ? samples[i + 1].at : to);
    end = std::min(end, to);
    // A sample taken before the window still counts for the part of its hold that falls inside.
    const uint64_t start = std::max(s.at, from);
    if (end <= start) continue;
    pairs.emplace_back(d::depth_total(s, scope), end - start);
    known += end - start;
  }
  // Leaves out the mean and percentiles, and depth_trend then answers null.
  if (known == 0) return nlohmann::json{{"known_secs", 0}};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto pct = [&](uint64_t p) {
    // The percentile's share of the known seconds, rounded up: for 1800 seconds p50 needs 900.
    // Depth 2 covers 600 of them, so the sum first reaches 900 at depth 5.
    const uint64_t threshold = std::max<uint64_t>(1, (p * known + 99) / 100);
    uint64_t sum = 0;
    for (const auto& [value, weight] : pairs) {
      sum += weight;
      if (sum >= threshold) return value;
    }
    return pairs.back().first;
  };
  double weighted = 0;
  for (const auto& [value, weight] : pairs) weighted += static_cast<double>(value) * static_cast<double>(weight);
  // One decimal, which depth_trend relies on when it compares in tenths.
  const double mean = std::round(weighted / static_cast<double>(known) * 10) / 10;
  return nlohmann::json{{"known_secs", known}, {"p50", pct(50)},   {"p90", pct(90)},
                        {"p95", pct(95)},      {"max", pairs.back().first}, {"mean", mean}};
}

nlohmann::json window_report(const GoalInputs& data, const std::vector<std::string>& repos, std::string_view name,
                             uint64_t hours, uint64_t now) {
  namespace d = detail_flow_report;
  const d::Scope s = d::scope_of(repos);
  const uint64_t len = hours * 3600;
  // The end is now + 1 because windows leave out their end, and a record made at `now` has to
  // count. The earlier window stops exactly where this one starts, so no record falls in both.
  const d::Window cur{d::back(now, len), now + 1};
  const d::Window before{d::back(now, 2 * len), d::back(now, len)};
  nlohmann::json out{{"name", name}, {"hours", hours}};
  out["push_to_verdict"] = d::latency_of([&](d::Window w) { return d::push_to_verdict(data, s, w); }, cur, before);
  out["green_to_landed"] =
      d::latency_of([&](d::Window w) { return d::green_to_landed(data, s, w, false); }, cur, before);
  out["landed_to_live"] = d::latency_of([&](d::Window w) { return d::landed_to_live(data, s, w); }, cur, before);
  out["red_to_claimed"] = d::latency_of([&](d::Window w) { return d::red_to_claimed(data, s, w); }, cur, before);
  nlohmann::json queue = depth_stats(data.depth, repos, cur.from, cur.to);
  nlohmann::json queue_before = depth_stats(data.depth, repos, before.from, before.to);
  // The trend has to be worked out before queue_before is moved away on the next line.
  queue["trend"] = d::depth_trend(queue, queue_before);
  queue["before"] = std::move(queue_before);
  out["queue"] = std::move(queue);
  uint64_t landings = 0, lane = 0;
  for (const auto& g : data.landed) {
    // The same bounds as `cur`, written out: from its start up to and including `now`.
    if (!s.has(g.repo) || g.at < cur.from || g.at > now) continue;
    ++landings;
    lane += g.fix_lane != 0;
  }
  out["landings"] = landings;
  out["fix_lane"] = {
      {"landings", lane},
      {"in_lane", d::latency_of([&](d::Window w) { return d::fix_lane_waits(data, s, w); }, cur, before)},
      {"green_to_landed", d::latency_of([&](d::Window w) { return d::green_to_landed(data, s, w, true); }, cur, before)}};
  // The earlier figures are withdrawn when their window starts before time 0 or more than 62 days
  // back, where the data is incomplete. A window of 744 hours reaches exactly 62 days and keeps
  // them; 745 hours loses them.
  if (now < 2 * len || now - 2 * len < d::back(now, d::kBeforeReach)) {
    for (const char* key : {"push_to_verdict", "green_to_landed", "landed_to_live", "red_to_claimed", "queue"})
      d::null_before(out[key]);
    d::null_before(out["fix_lane"]["in_lane"]);
    d::null_before(out["fix_lane"]["green_to_landed"]);
  }
  return out;
}

// With `hours` the array holds that single window, otherwise the three standing ones. It is an
// array either way, so readers need no special case.
nlohmann::json goal_window_label(const GoalInputs& d, const std::vector<std::string>& repos, std::optional<uint64_t> hours, uint64_t now) {
  nlohmann::json out = nlohmann::json::array();
  if (hours) {
    out.push_back(window_report(d, repos, goal_window_label(*hours), *hours, now));
    return out;
  }
  for (const auto& [name, h] : {std::pair<std::string_view, uint64_t>{"1h", 1}, {"24h", 24}, {"7d", 168}})
    out.push_back(window_report(d, repos, name, h, now));
  return out;
}

GoalInputs inputs_for_repos(const GoalInputs& data, const std::vector<std::string>& repos) {
  // An empty list matches nothing here, the opposite of scope_of, where it means every repo.
  const auto among = [&](std::string_view repo) { return std::find(repos.begin(), repos.end(), repo) != repos.end(); };
  GoalInputs out;
  for (const auto& v : data.verdicts)
    if (among(v.repo)) out.verdicts.push_back(v);
  for (const auto& l : data.landed)
    if (among(l.repo)) out.landed.push_back(l);
  // Live records without a repo are dropped, as they can't be shown to belong to these repos.
  for (const auto& l : data.live)
    if (l.repo && among(*l.repo)) out.live.push_back(l);
  for (const auto& c : data.claimed)
    if (among(c.repo)) out.claimed.push_back(c);
  for (const auto& sample : data.depth) {
    DepthSample kept{sample.at, {}};
    for (const auto& [repo, count] : sample.depth)
      if (among(repo)) kept.depth.emplace(repo, count);
    // The sample is kept even with no counts left: it then says the depth was 0, whereas dropping
    // it would let the sample before it hold on longer in depth_stats.
    out.depth.push_back(std::move(kept));
  }
  return out;
}

GoalInputs inputs_for_repo(const GoalInputs& data, const std::string& repo) { return inputs_for_repos(data, {repo}); }

nlohmann::json flow_report(const std::vector<Repo>& repos, const std::vector<Project>& projects,
                           const GoalInputs& data, const std::optional<std::string>& repo,
                           const Project* project, std::optional<uint64_t> hours, uint64_t now) {
  namespace d = detail_flow_report;
  std::vector<std::string> names;
  // A repo wins over a project when both are given; with neither, the list stays empty and the
  // scope is every repo.
  if (repo) names.push_back(*repo);
  else if (project) names = d::project_repos(repos, *project);
  nlohmann::json out{{"at", now},
                     {"repo", repo ? nlohmann::json(*repo) : nlohmann::json(nullptr)},
                     {"project", project ? nlohmann::json(project->name) : nlohmann::json(nullptr)}};
  // A project without repos covers nothing rather than everything.
  const bool nothing = !repo && project && names.empty();
  // A list of one blank name keeps Scope::all false, which an empty list would set to true.
  const std::vector<std::string> scope_names = nothing ? std::vector<std::string>{std::string()} : names;
  nlohmann::json top = d::scope_entry(data, scope_names, hours, now);
  out["queue_now"] = top["queue_now"];
  out["windows"] = top["windows"];
  nlohmann::json per_repo = nlohmann::json::object();
  if (!repo)
    for (const auto& r : repos)
      if (!project || r.project == project->id) per_repo[r.repo] = d::scope_entry(data, {r.repo}, hours, now);
  out["repos"] = std::move(per_repo);
  nlohmann::json per_project = nlohmann::json::object();
  if (!repo && !project)
    for (const auto& p : projects) {
      const auto members = d::project_repos(repos, p);
      nlohmann::json entry =
          d::scope_entry(data, members.empty() ? std::vector<std::string>{std::string()} : members, hours, now);
      // The entry lists the real members, so a project without repos shows an empty array and not
      // the blank name used for its scope.
      entry["id"] = p.id;
      entry["title"] = p.title;
      entry["repos"] = members;
      per_project[p.name] = std::move(entry);
    }
  out["projects"] = std::move(per_project);
  const d::Scope s = d::scope_of(scope_names);
  // Twice the asked window in seconds, so the rows span the earlier window too: 24 hours give
  // 172,800 seconds, or two days.
  const uint64_t reach = hours ? *hours * 7200 : d::kTwoWeeks;
  nlohmann::json daily = nlohmann::json::array(), hourly = nlohmann::json::array();
  const d::BucketReport buckets{data, s, scope_names, now};
  // Both end days are included and the first is counted in full, so a reach of 14 days gives 15
  // rows, the last one cut off at `now`.
  for (uint64_t day = d::back(now, reach) / 86400; day <= now / 86400; ++day) d::goal_day_bucket(daily, buckets, day);
  // The current hour and the 47 before it, 48 rows, whatever `hours` says; here back() counts in
  // hours, not seconds.
  for (uint64_t hour = d::back(now / 3600, 47); hour <= now / 3600; ++hour) d::goal_hour_bucket(hourly, buckets, hour);
  out["daily"] = std::move(daily);
  out["hourly"] = std::move(hourly);
  return out;
}

}  // namespace halvorix::daemon
