#pragma once
// The usage records the judging of a move leaves in the tenant's meter: one
// for each run it spent backend time on (`usage_record_of_run`), one for a
// result it reused instead of running, one for a rerun made to tell a flake
// from a red, and one for each check that judged nothing or whose armed rows
// were not computed. The builders only fill records; `book_reused_result`
// and `book_flake_rerun` also append theirs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/usage_record.hpp"
#include "seam/store.hpp"

namespace halvorix::core {

// The judging's context of one check job.
struct JobMeterContext {
  std::optional<uint64_t> price_ceiling;
  std::optional<BuildCache> build;
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;
  std::string move;
  std::string check;
  std::string key;
  std::string engine;
  std::string config;
  std::string backend;
  std::string head;    // empty when not known
  std::string commit;  // empty when not known
  std::vector<DirUse> caches;
  std::optional<Placement> placed;
  std::string picker;  // meaningful only with `placed`
  uint64_t price_per_minute = 0;
  uint64_t min_billed_secs = 0;
  uint64_t started = 0;
  BackendOwner backend_owner = BackendOwner::tenant;
  SizeClass size = SizeClass::small;
  std::optional<TreeKind> tree;
};

// What one run reported.
struct RunFacts {
  std::optional<Job> job;  // the billed job of a rented or remote machine
  double seconds = 0;      // wall clock
  std::optional<Cpu> cpu;
  std::optional<Used> used;  // made from the run's metering sample
};

// The record of a finished run: seconds and billed seconds rounded up,
// minutes at least the billing minimum, the price of the job's list price
// when it has one. A run with a waste carries neither its billed job nor its
// build-cache use and saves nothing.
Record usage_record_of_run(const JobMeterContext& ctx, const RunFacts& run, RunOutcome outcome,
                           std::optional<Waste> waste, bool with_key, const Life& life);

// What a judgement knows of itself for the records of this file.
struct JudgementMeter {
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;
  std::string move;
  std::string backend;
  BackendOwner backend_owner = BackendOwner::tenant;
  SizeClass size = SizeClass::small;
  std::string config;
  std::optional<Placement> placed;  // the placement of its backend choice
  uint64_t price_per_minute = 0;
  uint64_t min_billed_secs = 0;
};

// A reused result: kind `hit`, no cost, the minutes of the run it replaces
// saved; life completed "reused", undecided "reuse".
Record reused_result_record(const JudgementMeter& m, std::string_view check, std::string_view key, uint64_t at,
                            uint64_t saved_minutes, bool green, std::optional<Job> job,
                            std::optional<std::string> rekeyed);

// A finished rerun made to tell a flake from a red.
struct FlakeRerun {
  std::string check;
  double wall_secs = 0;
  std::optional<Job> job;  // its billed job, when there is one
  std::optional<int> exit_status;
  std::optional<Life> life;
  uint64_t started = 0;
};
// Kind `flake_rerun`, waste `flake`: green only on exit status 0; billed
// seconds at least the billing minimum; undecided "named" when the
// placement was named for this change, else "no_brain".
Record flake_rerun_record(const JudgementMeter& m, const FlakeRerun& run);

Status book_reused_result(const seam::TenantStore& meter, const JudgementMeter& m, std::string_view check,
                          std::string_view key, uint64_t at, uint64_t saved_minutes, bool green,
                          std::optional<Job> job, std::optional<std::string> rekeyed);
Status book_flake_rerun(const seam::TenantStore& meter, const JudgementMeter& m, const FlakeRerun& run);

// A check that gave no verdict of its own, booked as `run`, `error`, waste
// `infra`, stopped `infra` with the detail `judged_nothing` or
// `rules_uncomputed`. The reason stays with the judgement's notes: a usage
// record has no member for free text.
Record judged_nothing_record(const JudgementMeter& m, std::string_view check, uint64_t now);
Record rules_uncomputed_record(const JudgementMeter& m, std::string_view check, uint64_t now);

inline constexpr std::string_view kRulesUncomputed = "rules changed: armed rows not computed on this backend";

}  // namespace halvorix::core
