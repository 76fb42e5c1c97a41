#pragma once
// The flake ledger: per test, every time it failed inside its suite and
// whether it then passed alone or on a re-run (it flaked), its clean runs in
// a row since, and how promotion's re-runs of it went. From it come the
// quarantined tests (two flaked sightings since the last lift), the lift by
// 20 clean runs in a row, and the re-runs promotion grants a red.
//
// One JSON file per test under "flakes/" in the tenant's store. Every write
// is one read-modify-write under the process-wide ledger lock; readers take
// no lock.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/service/alarm.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One sighting of a test failing in its suite.
struct FlakeSeen {
  uint64_t at = 0;
  std::string repo;
  std::string head;  // the commit it failed on
  bool flaked = false;  // it passed alone or on a re-run
  friend bool operator==(const FlakeSeen&, const FlakeSeen&) = default;
};

struct FlakeEntry {
  std::string test;
  std::vector<FlakeSeen> seen;  // oldest first, at most 20
  std::optional<uint64_t> lifted_at;
  uint32_t clean = 0;
  uint32_t reruns = 0;
  uint32_t rerun_fails = 0;
  friend bool operator==(const FlakeEntry&, const FlakeEntry&) = default;
};

inline constexpr size_t kFlakeSightings = 20;
inline constexpr uint32_t kCleanRunsToLift = 20;

// "flakes/{sanitised name, at most 80 bytes}-{first 8 hex of its SHA-256}.json".
std::string flake_path(std::string_view test);
// Flaked sightings after the last lift (all of them when never lifted).
size_t flakes_since_lift(const FlakeEntry& entry);
// More than one flaked sighting since the last lift: the test is flaky again.
bool flaky_again(const FlakeEntry& entry);
bool is_quarantined(const FlakeEntry& entry);

// How often a test flipped: "{test}: {flips} flip(s) in its last {n}
// failures, {rerun_fails} re-run(s) red again, fails about {rate}% of runs",
// with the quarantine's words after it once it flipped twice since its last
// lift. The rate is (S + K + F + 1) / (2S + R + 2): S sightings, K of them
// not flaked, F re-runs red again of R.
std::string flake_note_of(const FlakeEntry& entry);
// The note of the test's record; none when it has none or it cannot be read.
std::optional<std::string> flake_note(const seam::TenantStore& store, std::string_view test);

Result<std::optional<FlakeEntry>> read_flake_record(const seam::TenantStore& store, std::string_view test);
// Every entry; an entry that does not parse is skipped with a note on
// standard error, a store read failure fails the whole.
Result<std::vector<FlakeEntry>> read_flake_records(const seam::TenantStore& store);
Result<std::set<std::string>> quarantined_tests(const seam::TenantStore& store);

// A test failed in its suite; `flaked` when it then passed alone.
Result<FlakeEntry> record_suite_failure(const seam::TenantStore& store, std::string_view test,
                                        std::string_view repo, std::string_view head, bool flaked, uint64_t now);
// A clean run of a test; true when it lifted the test's quarantine.
Result<bool> record_clean_run(const seam::TenantStore& store, std::string_view test, uint64_t now);
// Promotion re-ran a red.
Result<FlakeEntry> record_rerun_outcome(const seam::TenantStore& store, std::string_view test,
                                        std::string_view repo, std::string_view head, bool passed, uint64_t now);
// The operator lifts a quarantine; false when the test has no entry.
Result<bool> update_flake_record(const seam::TenantStore& store, std::string_view test, uint64_t now);
// "flake.quarantine" about the tenant when any test is quarantined:
// "{n} quarantined: {the first five names in byte order}".
std::optional<Alarm> flake_quarantine_alarm(const std::vector<FlakeEntry>& entries, std::string_view tenant);

// The re-runs promotion grants, given each failing test's entry (or none).
uint32_t rerun_budget(const std::vector<std::optional<FlakeEntry>>& entries, bool same_tree_passed);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::FlakeSeen> {
  using T = daemon::FlakeSeen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto keys = KeyList{key("at", &T::at, must), key("repo", &T::repo, must),
                                          key("head", &T::head, must), key("flaked", &T::flaked, must)};
};

template <>
struct Shape<daemon::FlakeEntry> {
  using T = daemon::FlakeEntry;
  static constexpr std::string_view name = "Entry";  // the flake ledger's entry
  static constexpr auto keys =
      KeyList{key("test", &T::test, must),       key("seen", &T::seen, must),
                 key("lifted_at", &T::lifted_at),   key("clean", &T::clean),
                 key("reruns", &T::reruns),         key("rerun_fails", &T::rerun_fails)};
};

}  // namespace halvorix::base
