#pragma once
// The runner-service backend: a backends-file entry of kind `brindlow`
// rents one fresh runner for every job. It answers placement (profile,
// sizes, fit, how busy), grants and releases leases within the account's
// limits (brindlow_account.hpp), stages what a job carries (its files, its
// bundles through the bundles bucket), runs a job through the jobs API
// (brindlow_client.hpp) and takes over a job an earlier daemon started.
// Opened by `open_backend` through the remote makers the daemon installs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exec/compute_backend.hpp"
#include "exec/remote/brindlow_client.hpp"
#include "core/redact.hpp"

namespace halvorix::exec {

// A private temporary directory, removed with all in it when the value goes.
class PrivateDir {
 public:
  PrivateDir() = default;
  explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
  PrivateDir(PrivateDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  PrivateDir& operator=(PrivateDir&& o) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// "halvorix-brindlow-{pid}-{second}-{counter}" in the temporary directory, mode 0700.
Result<PrivateDir> make_private_dir();

struct RunnerSize {
  std::string name;
  uint64_t memory = 0;            // bytes
  uint64_t price_micros = 0;      // a minute
  uint32_t vcpus = 0;
};

class BrindlowBackend final : public ComputeBackend {
 public:
  BrindlowBackend(std::string name, config::Backend backend);

  BackendProfile profile() const override;
  std::vector<SizePrice> sizes() const override;
  std::optional<std::string> check_fit(const JobNeed& need) const override;
  FullEstimate full_reason(double secs) const override;
  RunningCount running_count() const override;
  Quote quote(const JobNeed& need) const override;
  Result<Lease> acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) override;
  Result<RunResult> run(const RunRequest& req) override;
  Result<RunResult> run_cancellable(const RunRequest& req, const seam::Cancel& cancel) override;
  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink) override;
  Result<RunResult> run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                              const CheckContext& check) override;
  void adopt(const Lease& lease) override;
  Result<RunResult> probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                          std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) override;
  void release(const Lease& lease) override;
  Status test_connection() override;
  Status stage_path(const RunRequest& place, std::string_view script, const std::vector<StagedFile>& files) override;
  bool set_job_cache(std::string_view lease, std::string_view before, std::string_view after) override;
  void note_job(std::string_view job) override;
  Result<Bill> bill(uint64_t start, uint64_t end) override;

  // ---- what the run road uses ----
  const std::string& name() const { return name_; }
  const config::Backend& entry() const { return backend_; }
  std::vector<RunnerSize> priced_sizes() const;
  std::string lease_runner_size(std::string_view lease) const;
  core::RedactionSet brindlow_redactor(const std::vector<std::string>& extra) const;
  Result<BrindlowClient> brindlow_client() const;
  std::string describe_brindlow_error(const Error& error) const;
  void cancel_at_provider(std::string_view lease, std::string_view job_id) const;
  Result<nlohmann::json> fetch_job_record(std::string_view job_id) const;
  std::vector<std::pair<std::string, std::string>> staged_bundles(std::string_view lease) const;

  // The road of one job (`on_started` gets the service's job id once it is submitted).
  Result<RunResult> run_brindlow_job(const RunRequest& req, const seam::Cancel& cancel,
                                     const std::function<void(std::string_view)>& on_started);
  RunResult follow_brindlow_job(std::string_view lease, std::string_view job_id, std::string_view size,
                                uint64_t timeout_secs, std::chrono::steady_clock::time_point start,
                                const core::RedactionSet& redactor, const seam::Cancel& cancel);

  struct Staged {
    std::string extra;
    std::shared_ptr<PrivateDir> dir;
    std::vector<std::pair<std::string, std::filesystem::path>> files;
  };

 private:
  std::string key_hint() const;
  void drop_running(std::string_view lease, std::string_view job_id);

  config::Backend backend_;
  std::string name_;
  mutable std::mutex staged_lock_;
  std::map<std::string, Staged, std::less<>> staged_;
  mutable std::mutex running_lock_;
  std::map<std::string, std::vector<std::string>, std::less<>> running_jobs_;
  mutable std::mutex cache_lock_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> cache_texts_;
  mutable std::mutex noted_lock_;
  std::set<std::string, std::less<>> noted_;
  mutable std::mutex bundles_lock_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> bundle_lists_;
  mutable std::mutex sizes_lock_;
  std::map<std::string, std::string, std::less<>> lease_sizes_;
};

// Only ASCII letters, digits, '-', '_', '.' and ':' (an id the service may give).
bool is_usable_id(std::string_view id);

// Leases this process holds on the entry's account (the busy count).
uint32_t brindlow_running_jobs(std::string_view name, const config::Backend& entry);

// One rented runner given back: (the backend's name, what was done).
using ReapedRunner = std::pair<std::string, std::string>;
// The rented runners that no run holds: the jobs this install submitted for
// `tenant` on the account that the service still runs while no run of this
// process follows them and none is named in `held` (the jobs the runs on
// disk name, which a run of this process may be about to take over) are
// cancelled; those the service says ended are forgotten. An error when the
// service cannot be asked at all.
Result<std::vector<ReapedRunner>> reap_rented_runners(std::string_view tenant, std::string_view name,
                                                      const config::Backend& entry,
                                                      const std::set<std::string>& held);

// The job script's pieces, each a fixed text.
std::string env_file_text(const std::map<std::string, std::string>& env);
std::string bundle_fetch_line(size_t index, std::string_view context_name);
std::string binaries_block(const std::map<std::string, config::Binary>& binaries);
// The FNV-1a id of a lease's own cache: the lease id up to '#', a zero byte, the script.
std::string brindlow_cache_id(std::string_view lease, std::string_view script);

}  // namespace halvorix::exec
