#include "core/facts_query.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/facts_compaction.hpp"
#include "core/facts_log.hpp"

namespace halvorix::core {

bool fact_matches(const FactQuery& q, const Fact& f) {
  const uint64_t t = q.by_known ? fact_known_time(f) : f.at;
  if (q.from && t < *q.from) return false;
  if (q.to && t >= *q.to) return false;
  if (!q.kinds.empty() && std::find(q.kinds.begin(), q.kinds.end(), f.kind) == q.kinds.end()) return false;
  if (q.repo && f.repo != *q.repo) return false;
  if (q.change && f.change != *q.change) return false;
  if (q.source && f.source != *q.source) return false;
  return true;
}

Result<std::vector<Fact>> query_facts(const seam::TenantStore& store, const FactQuery& q) {
  const std::string first = q.from ? format_day(*q.from) : std::string();
  const std::string last = q.to ? format_day(*q.to == 0 ? 0 : *q.to - 1) : std::string("9999-12-31");
  HX_ASSIGN(std::vector<std::string> days, list_fact_days(store));
  std::vector<Fact> matching;
  for (const std::string& day : days) {
    if (day < first) continue;
    if (day > last) break;  // ascending: the rest are later too
    HX_ASSIGN(FactsDay read, read_facts_day(store, day));
    for (Fact& f : read.facts)
      if (fact_matches(q, f)) matching.push_back(std::move(f));
  }
  std::vector<Fact> out = fold_facts(matching);
  if (q.limit && out.size() > *q.limit) {
    if (q.newest) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*q.limit));
    else out.resize(*q.limit);
  }
  return out;
}

}  // namespace halvorix::core
