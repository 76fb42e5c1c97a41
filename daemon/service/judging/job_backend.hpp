#pragma once
// The backend a job's runs go through: it stands for the chosen backend on
// behalf of one job. Once the job is cancelled no new run, clone preparation
// or disk pruning starts through it, and a run that ends after the job was
// cancelled is answered as cancelled; the tenants' fair-share usage is kept
// on disk before each run. Everything else goes to the wrapped backend as it
// is. Built on the job's own thread for the length of the job.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/compute_backend.hpp"
#include "seam/cancel.hpp"

namespace halvorix::daemon {

class JobBackend final : public exec::ComputeBackend {
 public:
  // `inner` is borrowed and outlives the wrapper; `save_fair`, when given,
  // keeps the fair-share usage before every run.
  JobBackend(exec::ComputeBackend& inner, seam::Cancel cancel, std::function<void()> save_fair = {});

  exec::BackendProfile profile() const override;
  std::optional<std::string> check_fit(const exec::JobNeed& need) const override;
  exec::FullEstimate full_reason(double secs) const override;
  exec::RunningCount running_count() const override;
  Result<exec::Lease> acquire(std::string_view tenant, std::string_view job) override;
  Result<exec::Lease> acquire_with(std::string_view tenant, std::string_view job, const exec::JobNeed& need) override;
  void note_machine_status(std::string_view status) override;
  Result<exec::RunResult> run(const exec::RunRequest& req) override;
  Result<exec::RunResult> run_cancellable(const exec::RunRequest& req, const seam::Cancel& cancel) override;
  Result<exec::RunResult> run_with_sink(const exec::RunRequest& req, const seam::Cancel& cancel,
                                        const exec::OutputSink& sink) override;
  Result<exec::RunResult> run_check(const exec::RunRequest& req, const seam::Cancel& cancel,
                                    const exec::OutputSink& sink, const exec::CheckContext& check) override;
  void adopt(const exec::Lease& lease) override;
  Result<exec::RunResult> probe(const exec::RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                                std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) override;
  void release(const exec::Lease& lease) override;
  Status test_connection() override;
  Result<std::optional<exec::PruneReport>> prune_disk(const exec::PruneRequest& req) override;
  Status stage_path(const exec::RunRequest& place, std::string_view script,
                    const std::vector<exec::StagedFile>& files) override;
  Status stage_more(const config::Backend& entry, const std::vector<exec::StagedFile>& files) override;
  Result<std::optional<std::string>> prepare_clone(const exec::RunRequest& req, std::string_view source,
                                                   const std::vector<std::string>& commits) override;
  bool set_job_cache(std::string_view a, std::string_view b, std::string_view c) override;
  void note_job(std::string_view job) override;

 private:
  // The job's cancellation as an error, when it is cancelled.
  std::optional<Error> cancelled() const;
  // A run through `go` with the job's own flag, gated before and after.
  Result<exec::RunResult> guarded(const std::function<Result<exec::RunResult>(const seam::Cancel&)>& go);

  exec::ComputeBackend& inner_;
  seam::Cancel cancel_;
  std::function<void()> save_fair_;
};

}  // namespace halvorix::daemon
