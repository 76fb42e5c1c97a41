/*
 * Counts how often facts carry the fields that model cards say they read, and puts those counts
 * into the card's JSON. Gathering adds to two sets of day counts in Coverage: seen, by fact kind,
 * and carried, by "kind.field". Reading sums both over one span of days fixed by the kind's latest
 * day, so that the ratio compares like with like. Days are whole numbers of 86400 seconds taken
 * from the fact's known time.
 */
#include "brain/cards.hpp"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

namespace halvorix::brain {

namespace detail_cards {

// The map is ordered by day, so the first entry is the oldest. A late fact older than seven days
// already held is added and dropped again at once.
void trim_days(std::map<uint64_t, uint64_t>& days) {
  while (days.size() > 7) days.erase(days.begin());
}

uint64_t sum_from(const std::map<uint64_t, uint64_t>& days, uint64_t from) {
  uint64_t n = 0;
  for (auto it = days.lower_bound(from); it != days.end(); ++it) n += it->second;
  return n;
}

}  // namespace detail_cards

// A false, a zero or an empty object still counts as carried, since the test is whether the field
// was given and not what it says.
bool fact_carries(const core::Fact& f, std::string_view field) {
  if (field == "repo") return !f.repo.empty();
  if (field == "change") return !f.change.empty();
  if (!f.data.is_object()) return false;
  auto it = f.data.find(field);
  if (it == f.data.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array()) return !it->empty();
  return true;
}

// Picks the fields for this fact's kind into a list kept by the thread, which saves an allocation
// per fact. The list must be cleared first, as it still holds the previous fact's fields.
void gather_coverage(Coverage& c, const core::Fact& f, std::span<const CardRow> rows) {
  thread_local std::vector<std::string_view> fields;
  fields.clear();
  for (const CardRow& r : rows)
    if (r.kind == f.kind) fields.push_back(r.field);
  gather_coverage_fields(c, f, fields);
}

void gather_coverage_fields(Coverage& c, const core::Fact& f, std::vector<std::string_view>& fields) {
  if (fields.empty()) return;
  const uint64_t day = core::fact_known_time(f) / 86400;
  auto& seen = c.seen[f.kind];
  // Counted once per fact, however many fields are looked at below.
  seen[day] += 1;
  detail_cards::trim_days(seen);
  // Several cards may name the same field. Without dropping the repeats, two cards naming "repo"
  // would count one fact as carried twice and give a coverage of 2.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  thread_local std::string key;
  for (std::string_view field : fields) {
    key.assign(f.kind);
    key.push_back('.');
    key.append(field);
    auto it = c.carried.find(key);
    if (it == c.carried.end()) it = c.carried.emplace(key, decltype(it->second){}).first;
    auto& carried = it->second;
    // Adding 0 still creates the day's entry. A field that stops arriving therefore keeps gaining
    // days, and its old counts are trimmed away.
    carried[day] += fact_carries(f, field) ? 1 : 0;
    detail_cards::trim_days(carried);
  }
}

std::pair<uint64_t, uint64_t> coverage_counts(const Coverage& c, std::string_view kind, std::string_view field) {
  uint64_t from = 0;
  auto s = c.seen.find(std::string(kind));
  if (s != c.seen.end() && !s->second.empty()) {
    const uint64_t last = s->second.rbegin()->first;
    // With a last day of 100 the span is 94 to 100, seven days. The test keeps the unsigned
    // subtraction from wrapping on days below 6. The span is needed although seven days at most
    // are held, because those days may have gaps: a count from day 80 is left out here.
    from = last < 6 ? 0 : last - 6;
  }
  const uint64_t facts = s == c.seen.end() ? 0 : detail_cards::sum_from(s->second, from);
  std::string key(kind);
  key.push_back('.');
  key.append(field);
  auto k = c.carried.find(key);
  const uint64_t carried = k == c.carried.end() ? 0 : detail_cards::sum_from(k->second, from);
  return {facts, carried};
}

nlohmann::json card_to_json(const ModelCard& card, const Coverage& c) {
  using json = nlohmann::json;
  json out = json::object();
  out["question"] = std::string(card.question);
  out["intended"] = std::string(card.intended);
  out["tuned_on"] = std::string(card.tuned_on);
  json limits = json::array();
  for (std::string_view l : card.limits) limits.push_back(std::string(l));
  out["limits"] = std::move(limits);
  json data = json::array();
  for (const CardRow& r : card.data) {
    const auto [facts, carried] = coverage_counts(c, r.kind, r.field);
    json row = json::object();
    row["kind"] = std::string(r.kind);
    row["field"] = std::string(r.field);
    row["why"] = std::string(r.why);
    row["facts"] = facts;
    row["carried"] = carried;
    // Null means that no fact of the kind was seen, which differs from a coverage of 0, and it
    // avoids dividing by zero.
    row["coverage"] = facts == 0 ? json(nullptr)
                                 : json(static_cast<double>(carried) / static_cast<double>(facts));
    data.push_back(std::move(row));
  }
  out["data"] = std::move(data);
  return out;
}

}  // namespace halvorix::brain
