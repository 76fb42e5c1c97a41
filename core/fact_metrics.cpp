/*
 * Turns a list of facts into one JSON report, in several passes over the same time-ordered
 * pointers. The first pass gathers the first times of each (repo, change); claim_live then pairs
 * live facts with landings, and change_row writes each change's row while feeding its durations
 * into the buckets. A later pass counts events, after the waste corrections have been collected.
 * Day buckets and the total are both filled through add_to_buckets, so they see the same updates,
 * and metrics_bucket_json renders both alike.
 */
#include "core/fact_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace halvorix::core {

namespace detail_fact_metrics {

using json = nlohmann::json;

// The first times of one change.
struct ChangeTimes {
  // Unset means no such fact was seen. verdict_secs comes from the same fact as verdict_at, and
  // the landed texts mean something only once landed_at is set.
  std::optional<uint64_t> pushed_at, seen_at, verdict_at, verdict_secs, judging_at, green_at, pr_opened_at,
      landed_at, live_at;
  std::string landed_how, landed_commit;
};

using ChangeKey = std::pair<std::string, std::string>;  // (repo, change)

// A data field that is a JSON string, or none.
std::optional<std::string> data_text(const Fact& f, std::string_view key) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find(key);
  if (it == f.data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

double round2(double x) { return std::round(x * 100) / 100; }

// Needs values in ascending order and at least one of them, since the clamp has no valid range
// when n is 0. Adding 99 rounds the rank up: of 4 values, p 50 gives 299 / 100 = rank 2 and p 90
// gives 459 / 100 = rank 4. The lower bound turns the rank 0 of p 0 into 1.
uint64_t nearest_rank(std::vector<uint64_t> sorted_values, uint64_t p) {
  const uint64_t n = sorted_values.size();
  uint64_t rank = (n * p + 99) / 100;
  rank = std::clamp<uint64_t>(rank, 1, n);
  return sorted_values[rank - 1];
}

// Times from different sources may be out of order; the result is then 0 instead of an unsigned
// wrap to a huge number.
uint64_t since(uint64_t later, uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// Callers pass at least one value, as an empty list would divide zero by zero.
double mean_of(const std::vector<uint64_t>& values) {
  double sum = 0;
  for (uint64_t v : values) sum += double(v);
  return round2(sum / double(values.size()));
}

// Keeps the first value it meets, so it gives the earliest times only when facts are passed in
// ascending order of time, as fact_metrics does.
void note_first_times(ChangeTimes& c, const Fact& f) {
  if (f.kind == "push") {
    if (!c.seen_at) c.seen_at = f.at;
    // Tested apart from seen_at: if the first push fact has no push time, or 0, a later one can
    // still supply it.
    if (!c.pushed_at)
      if (auto pushed = fact_data_u64(f, "pushed"); pushed && *pushed != 0) c.pushed_at = *pushed;
  } else if (f.kind == "landed") {
    if (!c.landed_at) {
      c.landed_at = f.at;
      c.landed_how = data_text(f, "how").value_or("");
      const std::string commit = data_text(f, "commit").value_or("");
      // Without a commit of its own the landing is filed under the change's head commit, so
      // claim_live can still match it.
      c.landed_commit = commit.empty() ? f.change : commit;
    }
  } else if (f.kind == "judging") {
    if (!c.judging_at) c.judging_at = f.at;
  } else if (f.kind == "verdict") {
    if (!c.verdict_at) {
      c.verdict_at = f.at;
      // Stays unset when the first verdict lacks it, even if a later verdict has one; it must
      // describe the run that ended at verdict_at.
      c.verdict_secs = fact_data_u64(f, "secs");
    }
    // Separate from the first verdict: red at 100 and green at 200 leave verdict_at 100 and
    // green_at 200.
    if (data_text(f, "result") == "green" && !c.green_at) c.green_at = f.at;
  } else if (f.kind == "pr_opened") {
    if (!c.pr_opened_at) c.pr_opened_at = f.at;
  }
}

// Each live fact claims the earliest landing of its commit that no earlier
// live fact claimed and that is not later than it.
void claim_live(std::map<ChangeKey, ChangeTimes>& changes, const std::vector<const Fact*>& ordered) {
  std::set<ChangeKey> claimed;
  // Time order lets earlier live facts choose first. If two changes landed the same commit at 10
  // and 20, live facts at 30 and 40 give them 20 seconds each.
  for (const Fact* f : ordered) {
    if (f->kind != "live") continue;
    const std::string commit = data_text(*f, "commit").value_or("");
    if (commit.empty()) continue;
    const ChangeKey* best = nullptr;
    uint64_t best_at = 0;
    for (const auto& [key, c] : changes) {
      if (!c.landed_at || c.landed_commit != commit || *c.landed_at > f->at || claimed.contains(key)) continue;
      if (!best || *c.landed_at < best_at) {
        best = &key;
        best_at = *c.landed_at;
      }
    }
    if (!best) continue;
    claimed.insert(*best);
    // The key comes from the map itself, so this finds the entry and adds none.
    changes[*best].live_at = f->at;
  }
}

json change_row(const ChangeKey& key, const ChangeTimes& c, DayBuckets& days, MetricsBucket& total) {
  const std::string& repo = key.first;
  auto sample = [&](uint64_t time, std::vector<uint64_t> MetricsBucket::*list, uint64_t value) {
    add_to_buckets(days, total, time, repo, [&](MetricsBucket& b) { (b.*list).push_back(value); });
  };
  json row = json::object();
  row["repo"] = key.first;
  row["change"] = key.second;
  row["origin"] = c.pushed_at ? "pushed" : "seen";
  // Changes without a push time are measured from when they were first seen, so their
  // push_to_verdict leaves out the delay before that.
  const std::optional<uint64_t> origin = c.pushed_at ? c.pushed_at : c.seen_at;
  if (c.pushed_at && c.seen_at) {
    const uint64_t v = since(*c.seen_at, *c.pushed_at);
    row["push_to_seen"] = v;
    sample(*c.seen_at, &MetricsBucket::push_to_seen, v);
  }
  if (c.verdict_at && origin) {
    const uint64_t to_verdict = since(*c.verdict_at, *origin);
    row["push_to_verdict"] = to_verdict;
    std::optional<uint64_t> running;
    // The duration the verdict reports is preferred; the time since judging began is only the
    // fallback.
    if (c.verdict_secs) running = *c.verdict_secs;
    else if (c.judging_at) running = since(*c.verdict_at, *c.judging_at);
    // A pull request opened after the verdict gets no value, not 0; the test also keeps the
    // subtraction from wrapping.
    if (c.pr_opened_at && *c.pr_opened_at <= *c.verdict_at) {
      const uint64_t v = *c.verdict_at - *c.pr_opened_at;
      row["pr_to_verdict"] = v;
      sample(*c.verdict_at, &MetricsBucket::pr_to_verdict, v);
    }
    sample(*c.verdict_at, &MetricsBucket::push_to_verdict, to_verdict);
    if (running) {
      // Capped so that queued and running add up to push_to_verdict. With 100 to the verdict,
      // running 60 leaves 40 queued, and running 130 is cut to 100 with 0 queued.
      const uint64_t run = std::min(*running, to_verdict);
      row["running"] = run;
      row["queued"] = to_verdict - run;
      sample(*c.verdict_at, &MetricsBucket::queued, to_verdict - run);
      sample(*c.verdict_at, &MetricsBucket::running, run);
    }
  }
  if (c.landed_at) {
    row["landed_how"] = c.landed_how;
    // A green that came only after the landing does not count as waiting time.
    if (c.green_at && *c.green_at <= *c.landed_at) {
      const uint64_t v = *c.landed_at - *c.green_at;
      row["green_to_landed"] = v;
      sample(*c.landed_at, &MetricsBucket::green_to_landed, v);
    }
    if (c.live_at) {
      // Cannot wrap, because claim_live pairs a landing only with a live fact at or after it.
      const uint64_t v = *c.live_at - *c.landed_at;
      row["landed_to_live"] = v;
      // Filed under the day of the landing, not the day the change went live.
      sample(*c.landed_at, &MetricsBucket::landed_to_live, v);
    }
  }
  return row;
}

}  // namespace detail_fact_metrics

void add_to_buckets(DayBuckets& days, MetricsBucket& total, uint64_t time, const std::string& repo,
                    const std::function<void(MetricsBucket&)>& update) {
  // The update runs twice, once for each bucket, so it should change nothing but the bucket it is
  // given.
  update(days[{format_day(time), repo}]);
  update(total);
}

nlohmann::json duration_summary(const std::vector<uint64_t>& values) {
  using detail_fact_metrics::nearest_rank;
  if (values.empty()) return nullptr;
  // Sorts a copy, since the caller's list is const. Values 30, 10, 20 give n 3, p50 20 and p90 30.
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  nlohmann::json out = nlohmann::json::object();
  out["n"] = sorted.size();
  out["p50"] = nearest_rank(sorted, 50);
  out["p90"] = nearest_rank(sorted, 90);
  return out;
}

nlohmann::json metrics_bucket_json(const MetricsBucket& b) {
  using namespace detail_fact_metrics;
  json out = json::object();
  out["push_to_seen"] = duration_summary(b.push_to_seen);
  out["push_to_verdict"] = duration_summary(b.push_to_verdict);
  out["queued"] = duration_summary(b.queued);
  out["running"] = duration_summary(b.running);
  out["pr_to_verdict"] = duration_summary(b.pr_to_verdict);
  out["green_to_landed"] = duration_summary(b.green_to_landed);
  out["landed_to_live"] = duration_summary(b.landed_to_live);
  out["verdicts"] = b.verdicts;
  out["reds"] = b.reds;
  out["wrong_reds"] = b.wrong_reds;
  out["landings"] = b.landings;
  out["interventions"] = b.interventions;
  out["machine_minutes"] = b.machine_minutes;
  // Null keeps "no verdicts yet" apart from a true rate of 0; 1 wrong red in 3 verdicts gives
  // 33.33.
  out["wrong_reds_per_100_verdicts"] =
      b.verdicts == 0 ? json(nullptr) : json(round2(double(b.wrong_reds * 100) / double(b.verdicts)));
  out["interventions_per_landing"] =
      b.landings == 0 ? json(nullptr) : json(round2(double(b.interventions) / double(b.landings)));
  out["waste_minutes"] = json(b.waste_minutes);
  out["api_calls"] = json(b.api_calls);
  if (b.queue.empty()) {
    out["queue"] = nullptr;
  } else {
    std::vector<uint64_t> sorted = b.queue;
    std::sort(sorted.begin(), sorted.end());
    out["queue"] = {{"samples", sorted.size()},
                    {"max", sorted.back()},
                    {"p50", nearest_rank(sorted, 50)},
                    {"mean", mean_of(sorted)}};
  }
  return out;
}

// Facts are counted as given: two with the same id count twice unless the caller has folded them.
nlohmann::json fact_metrics(const std::vector<Fact>& facts) {
  using namespace detail_fact_metrics;
  std::vector<const Fact*> ordered;
  ordered.reserve(facts.size());
  for (const Fact& f : facts) ordered.push_back(&f);
  // Ties in time are broken by id, so facts with distinct ids give the same report in whatever
  // order they arrive.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Fact* a, const Fact* b) {
    if (a->at != b->at) return a->at < b->at;
    return a->id < b->id;
  });

  std::map<ChangeKey, ChangeTimes> changes;
  for (const Fact* f : ordered)
    if (!f->change.empty()) note_first_times(changes[{f->repo, f->change}], *f);
  // Has to run after all landings are noted and before the rows are built, which read live_at.
  claim_live(changes, ordered);

  DayBuckets days;
  MetricsBucket total;
  json change_rows = json::array();
  for (const auto& [key, c] : changes) change_rows.push_back(change_row(key, c, days, total));

  // Waste corrections: a usage record's id to the class it was corrected to.
  std::map<std::string, std::string> waste_fix;
  // Collected in full before the counting pass, because a correction may be later than the usage
  // it corrects. When several name the same record, the last in time order wins.
  for (const Fact* f : ordered) {
    if (f->kind != "usage_correction") continue;
    auto corrects = data_text(*f, "corrects");
    const std::string waste = data_text(*f, "waste").value_or("");
    if (corrects && !waste.empty()) waste_fix[*corrects] = waste;
  }

  // A change counts as one wrong red however many corrections it has, on the day of the first.
  std::set<ChangeKey> corrected;
  std::map<uint64_t, std::vector<uint64_t>> hourly;
  for (const Fact* f : ordered) {
    auto bump = [&](const std::function<void(MetricsBucket&)>& update) {
      add_to_buckets(days, total, f->at, f->repo, update);
    };
    if (f->kind == "landed") {
      // Counts each landed fact, whereas a change's row keeps only its first landing.
      bump([](MetricsBucket& b) { ++b.landings; });
    } else if (f->kind == "verdict") {
      const bool red = data_text(*f, "result") == "red";
      bump([&](MetricsBucket& b) {
        ++b.verdicts;
        if (red) ++b.reds;
      });
    } else if (f->kind == "correction") {
      if (corrected.insert({f->repo, f->change}).second) bump([](MetricsBucket& b) { ++b.wrong_reds; });
    } else if (f->kind == "intervention") {
      bump([](MetricsBucket& b) { ++b.interventions; });
    } else if (f->kind == "queue_sample") {
      const uint64_t depth = fact_data_u64(*f, "depth").value_or(0);
      bump([&](MetricsBucket& b) { b.queue.push_back(depth); });
      // Integer division cuts the time down to the start of its hour: 7300 becomes 7200. Samples
      // of all repos share the hour.
      hourly[f->at / 3600 * 3600].push_back(depth);
    } else if (f->kind == "check_end") {
      const uint64_t minutes = fact_data_u64(*f, "minutes").value_or(0);
      std::string waste = data_text(*f, "waste").value_or("");
      // The text after the six characters "usage:" is the record id that corrections name, so
      // "usage:abc" looks up "abc". A correction replaces the class the fact itself gives.
      if (f->id.size() >= 6 && f->id.starts_with("usage:"))
        if (auto fix = waste_fix.find(f->id.substr(6)); fix != waste_fix.end()) waste = fix->second;
      bump([&](MetricsBucket& b) {
        b.machine_minutes += minutes;
        // The minutes are part of machine_minutes already; waste is a breakdown of them, not an
        // addition.
        if (!waste.empty()) b.waste_minutes[waste] += minutes;
      });
    } else if (f->kind == "api_calls") {
      const std::string purpose = data_text(*f, "purpose").value_or("");
      const uint64_t calls = fact_data_u64(*f, "calls").value_or(0);
      bump([&](MetricsBucket& b) { b.api_calls[purpose] += calls; });
    }
  }

  json day_rows = json::array();
  for (const auto& [key, bucket] : days) {
    json row = metrics_bucket_json(bucket);
    row["day"] = key.first;
    row["repo"] = key.second;
    day_rows.push_back(std::move(row));
  }
  json hour_rows = json::array();
  // An hour exists only once a depth was pushed into it, so the maximum and the mean always have a
  // value to work on.
  for (const auto& [hour, depths] : hourly)
    hour_rows.push_back({{"hour", hour},
                         {"samples", depths.size()},
                         {"max", *std::max_element(depths.begin(), depths.end())},
                         {"mean", mean_of(depths)}});
  json out = json::object();
  out["changes"] = std::move(change_rows);
  out["days"] = std::move(day_rows);
  // The size of the input, including facts of kinds that no pass uses.
  out["facts"] = facts.size();
  out["queue"] = std::move(hour_rows);
  out["total"] = metrics_bucket_json(total);
  return out;
}

}  // namespace halvorix::core
