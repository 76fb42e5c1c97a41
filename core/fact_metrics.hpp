#pragma once
// The fact metrics: how fast and how well the merge queue works, from facts
// alone. For every change the times from its push to being seen, to its
// check result, queued and running, from green to landed and from landed to
// live; for every UTC day and repo, and for all facts together, the count,
// median and 90th percentile of each of those, wrong reds per 100 check
// results, interventions per landing, machine minutes with waste by class,
// API calls by purpose and queue depth; and the queue depth by hour. A field
// missing or of the wrong type takes its fallback; nothing here fails.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fact.hpp"

namespace halvorix::core {

struct MetricsBucket {
  std::vector<uint64_t> push_to_seen, push_to_verdict, queued, running, green_to_landed, landed_to_live,
      pr_to_verdict;
  std::vector<uint64_t> queue;  // queue depths sampled
  uint64_t verdicts = 0, reds = 0, wrong_reds = 0, landings = 0, interventions = 0, machine_minutes = 0;
  std::map<std::string, uint64_t> waste_minutes;  // by waste class
  std::map<std::string, uint64_t> api_calls;      // by purpose
};

// Buckets by (UTC day "YYYY-MM-DD", repo).
using DayBuckets = std::map<std::pair<std::string, std::string>, MetricsBucket>;

// Applies `update` to the bucket of (the day of `time`, `repo`), made when
// missing, then to `total`.
void add_to_buckets(DayBuckets& days, MetricsBucket& total, uint64_t time, const std::string& repo,
                    const std::function<void(MetricsBucket&)>& update);

// null for no values, else {"n", "p50", "p90"} by nearest rank.
nlohmann::json duration_summary(const std::vector<uint64_t>& values);

// The bucket's 18 keys.
nlohmann::json metrics_bucket_json(const MetricsBucket& bucket);

// {"changes": [...], "days": [...], "facts": n, "queue": [...], "total": {...}}
// of facts in any order.
nlohmann::json fact_metrics(const std::vector<Fact>& facts);

}  // namespace halvorix::core
