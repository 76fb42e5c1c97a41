#pragma once
// Whether a failed check run failed because of the place it ran on rather
// than the change: an unsafe PATH, a stall or starvation, build files that
// vanished under it, a kill from outside, a failing compiler cache, a
// missing capability or required command, a provider's failure, a failed
// setup or a lack of resources. Such a run stores no check result: it is
// booked as infrastructure waste, its facts are recorded, and the judging
// waits ("environment: ", "infra: " or "isolation: ") to run it again.
//
// Also the three small store records placement reads: the backends on which
// a repo's runs stalled, the first hang of a check on a tree, and the
// required commands a check found missing. Called by the judging of a move
// on the thread that judges it; holds no lock of its own.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/judging/check_job_context.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// A run's outcome as the backend returns it.
struct RunOutcomeView {
  const exec::RunResult& run;
  std::optional<std::string> provider_reason;  // none for backends without a provider
  std::optional<std::string> setup_failure;    // none when setup passed
};

// What a backend reported of its capabilities: each name with whether it is
// present, and when the report was made (unix seconds; 0: never).
struct CapabilityReport {
  std::map<std::string, bool> has;
  uint64_t at = 0;
};

// What the judgement asks of its neighbours.
struct EnvironmentSeams {
  BookRun book;
  // Records the run's facts with a note; never fails.
  std::function<void(const CheckJobContext&, const exec::RunResult&, std::string_view note)> record_facts;
  // The backend breaker: told the backend, the run's job, how the run went for
  // the backend and the time; true when this run healed the backend.
  std::function<bool(std::string_view backend, std::string_view job, const BackendOutcome& outcome, uint64_t now)>
      breaker;
  // The capabilities the backend last reported, with the report's time.
  std::function<Result<CapabilityReport>(std::string_view backend)> capabilities;
};

// The capabilities the backend's last probe or runner observation reported,
// as its record in the tenant's store keeps them; time 0 when it was never
// probed.
CapabilityReport probed_capabilities(const seam::TenantStore& store, std::string_view backend);

// Of the names a check requires, those the report holds as not present, in
// the order required. A name the report does not mention is not reported,
// and a report made before `reference_at` (the run's start) says nothing of
// the run: nothing is reported then.
std::vector<std::string> missing_capabilities(std::span<const std::string> required,
                                              const std::map<std::string, bool>& has, uint64_t report_at,
                                              uint64_t reference_at);

// None: the run is the check's own result (green or red). A `Waiting` error:
// an environment failure, booked and waited on. Any other error: a store
// failure that stopped the judgement.
Status judge_environment_failure(const seam::TenantStore& store, const CheckJobContext& ctx,
                                 const RunOutcomeView& outcome, const EnvironmentSeams& seams);

// How the run went for its backend's breaker: a machine fault with its
// reason; ignored for a run that says nothing of the machine (stopped by the
// watchdog, made inconclusive by the host's stolen time, its build files or
// its work dir gone from under it) or whose fault is not the backend's
// (`not_the_backends_fault`), which is never held against the backend;
// otherwise the code's own.
BackendOutcome classify_infra_outcome(const RunOutcomeView& outcome);
// Whether a machine fault's reason is one the backend is not to blame for:
// a provider's rate limit or quota, a tool's own trouble ("tool ..."), a
// capability it could not provide, a missing history, a lease conflict.
bool not_the_backends_fault(std::string_view reason);

// The repo's stalled record and its reader are the breaker's
// (`stalled_record_key`, `read_stalled_backends`): admission reads it too.
// Adds the backend to the repo's stalled record (written only when new).
Status note_stalled_backend(const seam::TenantStore& store, std::string_view backend, std::string_view repo);
// Drops the backend from every stalled record (a record left empty goes).
Status clear_stalled_backend(const seam::TenantStore& store, std::string_view backend);

// "environment/hung/<result key>".
std::string hung_record_key(std::string_view result_key);
// "environment/inconclusive/<result key>": the note of the first run of the
// check on that tree that said nothing; a second such run is its result.
std::string inconclusive_record_key(std::string_view result_key);

// "environment/" + the first 32 hex digits of the SHA-256 of the key text + ".txt":
// the notes on one environment (the commands found missing there), one a line.
std::string environment_record_key(std::string_view key);
// Adds the note when it is not there yet.
Status add_environment_note(const seam::TenantStore& store, std::string_view key, std::string_view note);
// The notes; none when the file is absent.
Result<std::vector<std::string>> read_environment_notes(const seam::TenantStore& store, std::string_view key);

// The seconds of the runner's "killed at the deadline ({}s)..." note; none
// for any other text, or when what stands before the "s" is no number.
std::optional<uint64_t> deadline_secs_from_kill(std::string_view text);

// A run killed at its deadline, or hung a second time on the same tree:
// the reason it is the check's red, and the word of its usage records'
// kill ("deadline" or "stalled"). The deadline is told by the sentence of
// the check's limit when the kill's seconds are that limit's, else as "its
// deadline of {} s". None for any other end of the run.
struct KilledRed {
  std::string reason;
  std::string word;
};
Result<std::optional<KilledRed>> deadline_or_second_hang(const seam::TenantStore& store, const CheckJobContext& ctx,
                                                         bool exited, std::string_view output);

// The check's own red after all, with the reason: killed at its deadline, a
// second hang on the same tree, or a second inconclusive run on it (a host
// that keeps stealing the time of a timing check is rerun once, not for ever).
Result<std::optional<std::string>> kickback_judgement(const seam::TenantStore& store, const CheckJobContext& ctx,
                                                      std::string_view note);

// The backend named by an environment wait's `why` of a stall, a starve, a
// deadline, an inconclusive run or a compiler-cache failure.
std::optional<std::string> backend_of_environment_text(std::string_view text);

}  // namespace halvorix::daemon
