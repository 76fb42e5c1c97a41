/*
 * Turns a run's test rows into a sorted snapshot with a hash of its names, and compares two such
 * name lists. test_names_snapshot sorts first and then fills parallel lists, so one row number
 * means the same test in each of them, and test_names_json keeps those positions. names_diff works
 * on sets of pairs instead, so row order plays no part there.
 */
#include "core/test_names.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_test_names {

using Pair = std::pair<std::string, std::string>;

std::set<Pair> pairs_of(const NameSet& s) {
  std::set<Pair> out;
  const size_t n = std::min(s.names.size(), s.from.size());
  for (size_t i = 0; i < n; ++i) out.emplace(s.names[i], s.from[i]);
  return out;
}

}  // namespace detail_test_names

std::string test_names_hash(const std::vector<std::string>& names, const std::vector<std::string>& from) {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto eat = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  };
  const size_t n = std::min(names.size(), from.size());
  for (size_t i = 0; i < n; ++i) {
    eat(names[i]);
    // The length is given because a view made from the bare literal would end at the NUL and be
    // empty. The separator keeps ("ab", "c") and ("a", "bc") from feeding the same bytes.
    eat(std::string_view("\0", 1));
    eat(from[i]);
    eat("\n");
  }
  return fmt::format("{:016x}", h);
}

TestNames test_names_snapshot(std::vector<TestRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TestRow& a, const TestRow& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.from < b.from;
  });
  TestNames s;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TestRow& r = rows[i];
    s.names.push_back(r.name);
    s.from.push_back(r.from);
    s.outcome.push_back(outcome_letter(r.outcome));
    s.ms.push_back(r.ms);
    // Tries are kept only for rows that have them, so the sorted row number is the key back to the
    // name.
    if (r.tries) s.tries.emplace(i, *r.tries);
    if (!r.try_ms.empty()) s.try_ms.emplace(i, r.try_ms);
  }
  // Taken after the sort, so the order in which the runner listed the tests does not change it;
  // outcomes and times do not enter it either.
  s.hash = test_names_hash(s.names, s.from);
  return s;
}

nlohmann::json test_names_json(const TestNames& s) {
  nlohmann::json j = nlohmann::json::object();
  j["hash"] = s.hash;
  j["names"] = s.names;
  j["from"] = s.from;
  j["outcome"] = s.outcome;
  nlohmann::json ms = nlohmann::json::array();
  // A test without a time is written as null, not left out, or later times would slide onto the
  // wrong names.
  for (const auto& m : s.ms) ms.push_back(m ? nlohmann::json(*m) : nlohmann::json());
  j["ms"] = std::move(ms);
  if (!s.tries.empty()) {
    nlohmann::json t = nlohmann::json::object();
    // JSON object keys must be texts, so row 12 is written as "12".
    for (const auto& [i, n] : s.tries) t[std::to_string(i)] = n;
    j["tries"] = std::move(t);
  }
  if (!s.try_ms.empty()) {
    nlohmann::json t = nlohmann::json::object();
    for (const auto& [i, list] : s.try_ms) t[std::to_string(i)] = list;
    j["try_ms"] = std::move(t);
  }
  return j;
}

std::map<std::string, uint64_t> count_outcomes(const std::vector<TestRow>& rows) {
  std::map<std::string, uint64_t> out;
  for (const TestRow& r : rows) ++count_slot(out, r.outcome);
  return out;
}

std::string names_series_key(std::string_view first, std::string_view second) {
  return fmt::format("{}__{}", safe_name(first), safe_name(second));
}

NamesDiff names_diff(const NameSet& old_set, const NameSet& new_set) {
  using detail_test_names::pairs_of;
  // As sets, repeated pairs collapse: a pair listed twice before and once after is no difference.
  const auto before = pairs_of(old_set);
  const auto after = pairs_of(new_set);
  NamesDiff d;
  for (const auto& [name, from] : after)
    if (!before.contains({name, from})) {
      d.added_names.push_back(name);
      d.added_from.push_back(from);
    }
  for (const auto& [name, from] : before)
    if (!after.contains({name, from})) {
      d.dropped_names.push_back(name);
      d.dropped_from.push_back(from);
    }
  return d;
}

}  // namespace halvorix::core
