/*
 * Answers queries by choosing day files by name, filtering their facts one by one, then folding
 * and cutting the result. The fold comes before the cut, since copies of one fact would otherwise
 * use up the limit. facts_summary runs the empty query through the same path and counts what is
 * left.
 */
#include "core/facts_query.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_compaction.hpp"
#include "core/facts_log.hpp"

namespace halvorix::core {

bool fact_matches(const FactQuery& q, const Fact& f) {
  // Bounding by known time works with the same choice of day files because a fact is also stored
  // under its known day.
  const uint64_t t = q.by_known ? fact_known_time(f) : f.at;
  if (q.from && t < *q.from) return false;
  if (q.to && t >= *q.to) return false;
  if (!q.kinds.empty() && std::find(q.kinds.begin(), q.kinds.end(), f.kind) == q.kinds.end()) return false;
  if (q.repo && f.repo != *q.repo) return false;
  if (q.change && f.change != *q.change) return false;
  if (q.source && f.source != *q.source) return false;
  return true;
}

std::vector<Fact> query_answer(const FactQuery& q, const std::vector<Fact>& matching) {
  std::vector<Fact> out = fold_facts(matching);
  if (q.limit && out.size() > *q.limit) {
    // Dropping from the front keeps the answer ascending even when the newest facts are asked for.
    if (q.newest) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*q.limit));
    else out.resize(*q.limit);
  }
  return out;
}

Result<std::vector<Fact>> query_facts(const seam::TenantStore& store, const FactQuery& q) {
  const std::string first = q.from ? format_day(*q.from) : std::string();
  // The end is exclusive, so a `to` of 86400 gives the day of 86399 and leaves the next file
  // unread. Zero is kept from wrapping below zero.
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
  return query_answer(q, matching);
}

nlohmann::json kind_source_rows(const std::map<std::pair<std::string, std::string>, uint64_t>& counts) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [key, n] : counts) rows.push_back({{"kind", key.first}, {"n", n}, {"source", key.second}});
  return rows;
}

Result<nlohmann::json> facts_summary(const seam::TenantStore& store) {
  HX_ASSIGN(std::vector<Fact> facts, query_facts(store, FactQuery{}));
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  for (const Fact& f : facts) ++counts[{f.kind, f.source}];
  nlohmann::json out = nlohmann::json::object();
  out["by_kind_source"] = kind_source_rows(counts);
  out["facts"] = facts.size();
  // The fold sorts by `at`, so the ends of the list are the earliest and latest times.
  out["first"] = facts.empty() ? nlohmann::json(nullptr) : nlohmann::json(facts.front().at);
  out["last"] = facts.empty() ? nlohmann::json(nullptr) : nlohmann::json(facts.back().at);
  return out;
}

}  // namespace halvorix::core
