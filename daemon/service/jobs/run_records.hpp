#pragma once
// The stored form of on-demand runs: one compact JSON record
// "runs/<id>.json" and one plain-text log "runs/<id>.log" per run in the
// tenant's store, with the listing, reading, writing and pruning of them.
// A record that does not read is no run, so one damaged record never hides
// the others. Every operation checks the run id before it touches the store.
//
// Reads and writes the tenant's store only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One step of a run: its name, its shell command and the steps it needs.
struct RunStep {
  std::string name;
  std::string run;
  std::vector<std::string> needs;
  friend bool operator==(const RunStep&, const RunStep&) = default;
};

// An on-demand run as stored.
struct OnDemandRun {
  std::string id;
  std::string repo;
  std::string ref;
  std::string sha;
  std::string to;
  std::optional<std::string> file;
  std::vector<RunStep> steps;
  std::map<std::string, std::string> env;
  std::optional<std::string> hint;
  std::string backend;
  uint64_t timeout = 0;
  std::string by;
  std::string state;  // queued, running; green, red, error, cancelled once ended
  std::string why;
  uint64_t queued = 0;
  uint64_t started = 0;
  uint64_t ended = 0;
  std::optional<int32_t> exit;
  std::vector<std::string> cells;
  uint64_t log_cut = 0;
  bool uploaded = false;
  friend bool operator==(const OnDemandRun&, const OnDemandRun&) = default;
};

// The most of a run's log that is kept.
inline constexpr size_t kRunLogKeptBytes = 7340032;

// "r" and hexadecimal digits, 2 to 32 characters in all; else "`{}` is not
// a run id".
Status check_run_id(std::string_view id);
// Whether a run in this state has ended.
bool run_state_ended(std::string_view state);
// The text itself, or its last kRunLogKeptBytes bytes moved on to a
// character boundary and past the first line feed after it (to the
// boundary alone when none follows).
std::string_view kept_run_log(std::string_view text);

// Every stored run, by id; a key whose id does not check, or a record that
// does not read, is passed over.
Result<std::vector<OnDemandRun>> list_stored_runs(const seam::TenantStore& store);
// The run; none when it is not stored or does not read.
Result<std::optional<OnDemandRun>> read_run(const seam::TenantStore& store, std::string_view id);
// Its log; empty when none is stored; bytes that are not UTF-8 replaced.
Result<std::string> read_on_demand_log(const seam::TenantStore& store, std::string_view id);
Status write_run(const seam::TenantStore& store, const OnDemandRun& run);
// Writes the kept part of the log whole.
Status write_run_log(const seam::TenantStore& store, std::string_view id, std::string_view text);
// Removes the ended runs whose later of `queued` and `ended` is before
// `cutoff`, record then log; the number removed. The first failed removal
// ends it with that error.
Result<uint64_t> prune_runs(const seam::TenantStore& store, uint64_t cutoff);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::RunStep> {
  using S = halvorix::daemon::RunStep;
  static constexpr std::string_view name = "Step";
  static constexpr auto keys = KeyList{key("name", &S::name, must), key("run", &S::run, must), key("needs", &S::needs)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::OnDemandRun> {
  using R = halvorix::daemon::OnDemandRun;
  static constexpr std::string_view name = "Run";
  // Null or a value, never cut off the end of the array form.
  static constexpr KeyRule element{.array_default = false};
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),         key("repo", &R::repo, must),       key("ref", &R::ref, must),
      key("sha", &R::sha, must),       key("to", &R::to),                 key("file", &R::file, element),
      key("steps", &R::steps, must),   key("env", &R::env),               key("hint", &R::hint, element),
      key("backend", &R::backend),     key("timeout", &R::timeout, must), key("by", &R::by, must),
      key("state", &R::state, must),   key("why", &R::why),               key("queued", &R::queued, must),
      key("started", &R::started),     key("ended", &R::ended),           key("exit", &R::exit),
      key("cells", &R::cells),         key("log_cut", &R::log_cut),       key("uploaded", &R::uploaded)};
};
