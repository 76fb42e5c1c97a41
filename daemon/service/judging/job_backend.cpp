/*
 * Puts one job's cancellation between its callers and a compute backend. The four run entry points
 * all go through `guarded`, which checks the job's flag, saves the fair-share usage, makes the
 * inner call and checks the flag again. Disk pruning and clone preparation check the flag only
 * beforehand. The other calls forward without looking at it, except the fit check, adopting and
 * probing, which are answered here without asking the inner backend to do them.
 */
#include "daemon/service/judging/job_backend.hpp"

#include "core/error_records.hpp"

namespace halvorix::daemon {

JobBackend::JobBackend(exec::ComputeBackend& inner, seam::Cancel cancel, std::function<void()> save_fair)
    : inner_(inner), cancel_(std::move(cancel)), save_fair_(std::move(save_fair)) {}

// Reads the flag afresh on each call, so two calls around one run can differ; nullopt means carry
// on.
std::optional<Error> JobBackend::cancelled() const {
  if (auto reason = cancel_.reason()) return core::error_from(core::Cancelled{*reason});
  return std::nullopt;
}

// The first check comes before the save, so a job already cancelled neither saves usage nor
// reaches the inner backend. If the flag is set while `go` runs, the first check has passed, the
// run returns its result, and the second check replaces that result with the cancellation error.
Result<exec::RunResult> JobBackend::guarded(const std::function<Result<exec::RunResult>(const seam::Cancel&)>& go) {
  if (auto e = cancelled()) return std::unexpected(std::move(*e));
  if (save_fair_) save_fair_();
  // The run watches the job's own flag, whatever flag its caller holds.
  Result<exec::RunResult> ran = go(cancel_);
  // A failed run keeps its own error, even if the job was cancelled meanwhile; only a finished
  // result is replaced below.
  if (!ran) return ran;
  if (auto e = cancelled()) return std::unexpected(std::move(*e));
  return ran;
}

exec::BackendProfile JobBackend::profile() const { return inner_.profile(); }
// A job is placed before it runs: its backend fits it.
std::optional<std::string> JobBackend::check_fit(const exec::JobNeed&) const { return std::nullopt; }
exec::FullEstimate JobBackend::full_reason(double secs) const { return inner_.full_reason(secs); }
exec::RunningCount JobBackend::running_count() const { return inner_.running_count(); }
Result<exec::Lease> JobBackend::acquire(std::string_view tenant, std::string_view job) {
  return inner_.acquire(tenant, job);
}
Result<exec::Lease> JobBackend::acquire_with(std::string_view tenant, std::string_view job,
                                             const exec::JobNeed& need) {
  return inner_.acquire_with(tenant, job, need);
}
void JobBackend::note_machine_status(std::string_view status) { inner_.note_machine_status(status); }

// Goes to the inner `run_with_sink` with an empty sink rather than to the inner `run`, which takes
// no cancel flag.
Result<exec::RunResult> JobBackend::run(const exec::RunRequest& req) {
  return guarded([&](const seam::Cancel& c) { return inner_.run_with_sink(req, c, exec::OutputSink{}); });
}
Result<exec::RunResult> JobBackend::run_cancellable(const exec::RunRequest& req, const seam::Cancel&) {
  return guarded([&](const seam::Cancel& c) { return inner_.run_with_sink(req, c, exec::OutputSink{}); });
}
Result<exec::RunResult> JobBackend::run_with_sink(const exec::RunRequest& req, const seam::Cancel&,
                                                  const exec::OutputSink& sink) {
  return guarded([&](const seam::Cancel& c) { return inner_.run_with_sink(req, c, sink); });
}
// Kept apart from `run_with_sink` so that the check context reaches the inner backend.
Result<exec::RunResult> JobBackend::run_check(const exec::RunRequest& req, const seam::Cancel&,
                                              const exec::OutputSink& sink, const exec::CheckContext& check) {
  return guarded([&](const seam::Cancel& c) { return inner_.run_check(req, c, sink, check); });
}

// A job's backend takes over no run of another: adopting and following runs
// is the backend's own upkeep.
void JobBackend::adopt(const exec::Lease&) {}
Result<exec::RunResult> JobBackend::probe(const exec::RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                          const seam::Cancel&) {
  return fail("{}: a job's runs are followed by the backend, not through the job", inner_.profile().name);
}

// Not gated: a cancelled job must still give back the lease it took.
void JobBackend::release(const exec::Lease& lease) { inner_.release(lease); }
Status JobBackend::test_connection() { return inner_.test_connection(); }
Result<std::optional<exec::PruneReport>> JobBackend::prune_disk(const exec::PruneRequest& req) {
  if (auto e = cancelled()) return std::unexpected(std::move(*e));
  return inner_.prune_disk(req);
}
Status JobBackend::stage_path(const exec::RunRequest& place, std::string_view script,
                              const std::vector<exec::StagedFile>& files) {
  return inner_.stage_path(place, script, files);
}
Status JobBackend::stage_more(const config::Backend& entry, const std::vector<exec::StagedFile>& files) {
  return inner_.stage_more(entry, files);
}
// Gated only on entry: a cancel that arrives during the preparation leaves the inner backend's
// answer unchanged.
Result<std::optional<std::string>> JobBackend::prepare_clone(const exec::RunRequest& req, std::string_view source,
                                                             const std::vector<std::string>& commits) {
  if (auto e = cancelled()) return std::unexpected(std::move(*e));
  return inner_.prepare_clone(req, source, commits);
}
bool JobBackend::set_job_cache(std::string_view a, std::string_view b, std::string_view c) {
  return inner_.set_job_cache(a, b, c);
}
void JobBackend::note_job(std::string_view job) { inner_.note_job(job); }

}  // namespace halvorix::daemon
