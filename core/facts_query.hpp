#pragma once
// Reading a tenant's facts log back as a set: the facts of a span of time
// with given kinds, repo, change or source, one per id, in time order. Reads
// only the day files whose days fall inside the span; takes no lock (the
// fold makes a day met in both its plain and its compacted file answer the
// same facts). Also the count of what the log holds. (The import of a batch
// that skips the ids already stored is facts_log.hpp's `append_new_facts`.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "seam/store.hpp"

namespace halvorix::core {

// Every part optional: the empty query matches every fact.
struct FactQuery {
  std::optional<uint64_t> from;  // inclusive
  std::optional<uint64_t> to;    // exclusive
  std::optional<size_t> limit;
  std::vector<std::string> kinds;  // when not empty, the fact's kind is one of them
  std::optional<std::string> repo;
  std::optional<std::string> change;
  std::optional<std::string> source;
  bool newest = false;    // with `limit`: the last facts rather than the first
  bool by_known = false;  // bound by the fact's known time rather than `at`
};

bool fact_matches(const FactQuery& q, const Fact& f);

// The matching facts of the days from `from`'s day to the day of `to` - 1,
// folded to one per id, ascending by time and id, cut to `limit`. Unreadable
// lines are dropped; the first store or gzip failure ends the query.
Result<std::vector<Fact>> query_facts(const seam::TenantStore& store, const FactQuery& q);
// The facts that matched `q`, folded and cut to its limit as `query_facts`
// answers them.
std::vector<Fact> query_answer(const FactQuery& q, const std::vector<Fact>& matching);


// {"by_kind_source":[{"kind","n","source"}...],"facts":n,"first":at|null,"last":at|null}
// over the whole log, folded.
Result<nlohmann::json> facts_summary(const seam::TenantStore& store);

// One {"kind", "n", "source"} object per (kind, source), in key order.
nlohmann::json kind_source_rows(const std::map<std::pair<std::string, std::string>, uint64_t>& counts);

}  // namespace halvorix::core
