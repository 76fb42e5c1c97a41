#pragma once
// What the run facts carry about the tests a run reported: a snapshot of the
// test names with a stable hash (and the outcomes, times and tries in the
// snapshot's order), a count of tests by outcome word, the key a check's last
// snapshot is kept under, and the difference between two snapshots. Pure
// functions over the runner's per-test rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

// One test as the runner read it from a run's log (the fields read here).
struct TestRow {
  std::string name;
  std::string outcome;  // "pass", "fail", "flaky", ...; may be empty
  std::string from;     // where the runner found it
  std::optional<uint64_t> ms;
  std::optional<uint32_t> tries;
  std::vector<uint64_t> try_ms;
  friend bool operator==(const TestRow&, const TestRow&) = default;
};

// Any row type with these fields, as a TestRow.
template <class Rows>
std::vector<TestRow> test_rows_of(const Rows& rows) {
  std::vector<TestRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TestRow{r.name, r.outcome, r.from, r.ms, r.tries, r.try_ms});
  return out;
}

// The snapshot: rows sorted by name, then from (stable).
struct TestNames {
  std::string hash;  // 16 lowercase hex digits of FNV-1a 64
  std::vector<std::string> names;
  std::vector<std::string> from;
  std::string outcome;  // one letter per row
  std::vector<std::optional<uint64_t>> ms;
  std::map<size_t, uint32_t> tries;                // by row number
  std::map<size_t, std::vector<uint64_t>> try_ms;  // by row number
  friend bool operator==(const TestNames&, const TestNames&) = default;
};

TestNames test_names_snapshot(std::vector<TestRow> rows);
// Its JSON form: "hash", "names", "from", "outcome", "ms", then "tries" and
// "try_ms" only when not empty (keys of the two maps are row numbers).
nlohmann::json test_names_json(const TestNames& s);
// The FNV-1a 64 hash of the (name, from) pairs, position by position up to
// the shorter list: each name, a NUL, its from and a line feed.
std::string test_names_hash(const std::vector<std::string>& names, const std::vector<std::string>& from);

// Rows by outcome word (the empty word too).
std::map<std::string, uint64_t> count_outcomes(const std::vector<TestRow>& rows);

// "{first}__{second}", each made key-safe.
std::string names_series_key(std::string_view first, std::string_view second);

// The (name, from) pairs added and dropped from `old` to `new`, each list
// in ascending order of the pair.
struct NamesDiff {
  std::vector<std::string> added_names;
  std::vector<std::string> added_from;
  std::vector<std::string> dropped_names;
  std::vector<std::string> dropped_from;
  friend bool operator==(const NamesDiff&, const NamesDiff&) = default;
};
struct NameSet {
  std::vector<std::string> names;
  std::vector<std::string> from;
};
NamesDiff names_diff(const NameSet& old_set, const NameSet& new_set);

}  // namespace halvorix::core
