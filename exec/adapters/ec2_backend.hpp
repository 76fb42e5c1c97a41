#pragma once
// The EC2 backend as the rest of the system sees it: one light object per
// backends-file entry of kind `ec2`, built for each operation, answering
// the placement questions from its machine table and fleet facts, leasing
// a machine per job (an idle one, a stopped one started again, or a new
// launch), running the job's work on it over ssh, and giving it back.
// Everything that outlives one object lives in the backend's shared
// machine table. Also the process's handle to the install's secret store.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/adapters/ec2_refresh.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// The install's secret store, as the daemon installs it at start-up; every
// EC2 backend object built afterwards keeps a copy of the handle.
using Ec2SecretHandle = std::shared_ptr<Ec2Fleet::Secrets>;
void install_secret_store(Ec2SecretHandle handle);
Ec2SecretHandle installed_secret_store();

// The lease ID of a job on a machine, "{id}|{tenant}/{label}#{seq}-{secs}|r={region}",
// and the job's work dir on the machine.
std::string ec2_lease_id(std::string_view instance_id, std::string_view tenant, std::string_view label, uint64_t seq,
                         uint64_t secs, std::string_view region);
std::string ec2_lease_dir(const config::Backend& entry, std::string_view tenant, std::string_view label);
// The region a lease ID names in its last part ("r=..."), if any.
std::optional<std::string> lease_region(std::string_view lease_id);

class Ec2Backend final : public ComputeBackend {
 public:
  // Entry, settings, name, client, state dir, run-watch interval, the
  // two replaceable probes and the secret store.
  Ec2Fleet fleet;

  BackendProfile profile() const override;
  std::vector<SizePrice> sizes() const override;
  std::optional<std::string> check_fit(const JobNeed& need) const override;
  FullEstimate full_reason(double secs) const override;
  RunningCount running_count() const override;
  Quote quote(const JobNeed& need) const override;
  Result<Lease> acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) override;
  Result<RunResult> run_cancellable(const RunRequest& req, const seam::Cancel& cancel) override;
  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink) override;
  Result<RunResult> run_check(const RunRequest& req, const seam::Cancel& cancel, const OutputSink& sink,
                              const CheckContext& check) override;
  void adopt(const Lease& lease) override;
  Result<RunResult> probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                          std::optional<uint64_t> quiet_secs, const seam::Cancel& cancel) override;
  void release(const Lease& lease) override;
  Status test_connection() override;
  Result<std::optional<PruneReport>> prune_disk(const PruneRequest& req) override;
  // The commits pushed into the lease's work dir on its machine, which the
  // checkout then fetches from.
  Result<std::optional<std::string>> prepare_clone(const RunRequest& place, std::string_view clone,
                                                   const std::vector<std::string>& commits) override;
  std::vector<BackendEvent> take_events() override;
  Result<Bill> bill(uint64_t start, uint64_t end) override;

  // The lease again for a job a restart left behind (`adopt`).
  void reconcile(std::string_view lease_id);
  // Makes sure the table listed the backend's machines once in this process.
  void ensure_listed() const;
};

Ec2Backend new_ec2_backend(std::string_view name, const config::Backend& entry, const std::filesystem::path& state_dir);
// The EC2 branch of `open_backend`: the object in the process's state dir.
std::unique_ptr<ComputeBackend> open_ec2_backend(std::string_view name, const config::Backend& entry);

// What a catalogue refresh or a listing of the backend's machines needs.
RefreshContext refresh_context(const Ec2Fleet& f,
                               std::function<std::optional<double>(std::string_view)> rtt = nullptr);

}  // namespace halvorix::exec
