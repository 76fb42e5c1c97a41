#pragma once
// The context the judging keeps for one check run: who ran what, where and
// at what price, and what the environment checks of a failed run read (the
// commands and capabilities the check requires, the repo's cargo aliases).
// Built by build_job_context (check_gates.hpp) and handed to the run; the
// run's usage record is made from it.
//
// Booking the usage record of a run goes through `BookRun`; `meter_book_run`
// builds the record with the usage-record builder (core/run_usage.hpp) and
// appends it to the tenant's meter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/run_usage.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_record.hpp"
#include "seam/store.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::exec {
struct MachineJob;
struct RunResult;
}

namespace halvorix::daemon {

struct CheckJobContext {
  seam::TenantId tenant = seam::install_tenant();
  std::string repo;    // "owner/name"
  std::string move;    // the move's text
  std::string config;  // the config key of the judgement
  std::string check;
  std::string key;     // the check's result key
  std::string commit;  // empty when not known
  std::string head;    // empty when not known
  std::string backend;
  std::string engine;  // the program's version text
  std::vector<std::string> tools;         // the check's tool list
  std::vector<std::string> capabilities;  // what the check needs of a backend
  bool check_capabilities = false;        // whether a run checks them
  std::vector<std::string> requires_;     // commands it requires: `requires:` and its tools
  std::vector<std::string> cargo_aliases;
  bool nextest = false;  // its command runs nextest
  uint64_t price_per_minute = 0;
  uint64_t min_billed_secs = 0;
  std::optional<core::Placement> placed;
  std::string picker;  // meaningful only with `placed`
  core::BackendOwner backend_owner = core::BackendOwner::tenant;
  core::SizeClass size = core::SizeClass::small;
  uint64_t started = 0;  // unix seconds
  std::optional<core::TreeKind> tree;  // the change's tree or the target's, when known
  std::string job;       // the run's job identity, for the backend breaker
  bool pass_on = false;  // the caller's flag, passed on with the run
  // The sentence that explains the run's time limit (its learned limit or
  // its deadline); none when the judging did not learn one.
  std::optional<std::string> limit_text;
  std::optional<uint64_t> limit_secs;  // the seconds that sentence names
};

// What a run spent, as its usage record takes it.
struct RunSpent {
  double seconds = 0;
  std::optional<core::Job> job;
  std::optional<core::Cpu> cpu;
  std::optional<core::Used> used;
};

// The usage `Job` of a run on a rented machine (an EC2 machine): the
// machine, its size, its time with the job, its list price and billed time.
core::Job usage_job_of(const exec::MachineJob& job);

// What a finished run spent: its seconds, its processor share (as the
// runner bounded it), what the runner measured it use, and the machine it
// was billed for when it ran on a rented one.
RunSpent run_spent_of(const exec::RunResult& run);

// Books one run of a check: its usage record built from the context and the
// run, with the outcome, waste, key (when asked) and life given, appended to
// the tenant's meter.
using BookRun = std::function<Status(const CheckJobContext&, const RunSpent&, core::RunOutcome,
                                     std::optional<core::Waste>, bool with_key, const core::Life&)>;

// The life of a run stopped with `stop` and `detail`, its undecided text
// from the placement: none when a decision stands behind it, "unplaced"
// without a placement, "named" when it was named for the change, else
// "no_brain".
core::Life lost_life(const CheckJobContext& ctx, core::Stop stop, std::string_view detail);

// The usage builder's view of the context.
core::JobMeterContext meter_context_of(const CheckJobContext& ctx);
// The usage record of one run of the check (usage_record_of_run).
core::Record run_usage_record(const CheckJobContext& ctx, const RunSpent& run, core::RunOutcome outcome,
                              std::optional<core::Waste> waste, bool with_key, const core::Life& life);
// Builds the run's usage record and appends it to `meter`.
BookRun meter_book_run(seam::TenantStore meter);

}  // namespace halvorix::daemon
