/*
 * Turns one entry of the backends file into a backend object, a profile, a busy count or a
 * capacity, choosing by the entry's kind. Machine kinds go straight to the machine backend. The
 * runner service and EC2 first consult a process-wide set of replaceable functions and use the
 * built-in road where one is empty. The rest is the base class's default answers, mostly refusals,
 * and errors that carry a typed record, so that a caller can tell how following a run failed
 * without reading the text.
 */
#include "exec/compute_backend.hpp"

#include "exec/adapters/ec2_backend.hpp"
#include "exec/adapters/ec2_bill.hpp"
#include "exec/adapters/ec2_entry_points.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"

#include <cmath>

#include "bound/guarded.hpp"
#include "exec/machine_backend.hpp"
#include "exec/remote/brindlow_backend.hpp"

namespace halvorix::exec {

// The text is copied into the error first and moved into the record after, so both hold it; in the
// other order the error would lose its text.
Error run_stopped(std::string text) {
  Error e(text);
  e.set_payload(RunStopped{std::move(text)});
  return e;
}

Error run_left_nothing(std::string text) {
  Error e(text);
  e.set_payload(RunLeftNothing{std::move(text)});
  return e;
}

// Goes by the type of the record, not by the wording. A RunStopped error gives false, since that
// run ended for a known reason.
bool left_nothing(const Error& error) {
  return error.payload_as<RunLeftNothing>() || error.payload_as<Unavailable>();
}

namespace detail_compute_backend {

// A whole number of millionths (or billionths), rounded to nearest; never below 0.
uint64_t scaled(double value, double by) {
  const double v = value * by;
  // Written as a negated comparison so that a NaN gives 0 as well. A price of 0.0125 a minute,
  // scaled by 1e6, gives 12,500.
  if (!(v > 0)) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return uint64_t(std::llround(v));
}

// The kinds served by MachineBackend. They never consult the makers, and a zero price on them does
// not count as unknown.
bool is_machine_kind(config::Kind k) {
  return k == config::Kind::local || k == config::Kind::ssh || k == config::Kind::host;
}

bound::Guarded<std::shared_ptr<const RemoteBackendMakers>>& remote_makers() {
  // Allocated once and never destroyed, so threads still running at process exit can use it. It
  // starts with every maker empty, which selects the built-in roads.
  static auto* m = new bound::Guarded<std::shared_ptr<const RemoteBackendMakers>>(
      65535, std::make_shared<const RemoteBackendMakers>());
  return *m;
}

// Copies the pointer under the lock and lets go before any maker is called, so a slow maker holds
// up nobody. The copy keeps its set alive if another is installed meanwhile.
std::shared_ptr<const RemoteBackendMakers> makers_now() { return *remote_makers().lock(); }

// A backend whose kind this process cannot run: every operation says so.
class UnrunnableBackend final : public ComputeBackend {
 public:
  UnrunnableBackend(std::string name, config::Backend entry) : name_(std::move(name)), entry_(std::move(entry)) {}
  BackendProfile profile() const override { return backend_profile(name_, entry_); }
  std::optional<std::string> check_fit(const JobNeed&) const override { return why(); }
  // A reason is always set, so this backend always reads as full; the expected time is passed
  // through unchanged.
  FullEstimate full_reason(double secs) const override {
    FullEstimate e;
    e.reason = why();
    e.expected_secs = secs;
    return e;
  }
  RunningCount running_count() const override { return {}; }
  Result<Lease> acquire_with(std::string_view, std::string_view, const JobNeed&) override { return fail(why()); }
  Result<RunResult> run_with_sink(const RunRequest&, const seam::Cancel&, const OutputSink&) override {
    return fail(why());
  }
  Result<RunResult> run_check(const RunRequest&, const seam::Cancel&, const OutputSink&,
                              const CheckContext&) override {
    return fail(why());
  }
  void adopt(const Lease&) override {}
  Result<RunResult> probe(const RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                          const seam::Cancel&) override {
    return fail(why());
  }
  // acquire_with never grants a lease here, so there is nothing to give back.
  void release(const Lease&) override {}
  Status test_connection() override { return fail(why()); }
  // An EC2 account's bill is read from its cost records whether or not
  // this process runs checks on its machines.
  Result<Bill> bill(uint64_t start, uint64_t end) override {
    if (entry_.kind != config::Kind::ec2) return ComputeBackend::bill(start, end);
    const Ec2Fleet f = ec2_fleet(name_, entry_);
    return ec2_bill(f.client, install_of(f), name_, start, end);
  }

 private:
  std::string why() const {
    return fmt::format("{} is a {} backend, and this daemon has no {} runner set up", name_,
                       config::kind_word(entry_.kind), config::kind_word(entry_.kind));
  }
  std::string name_;
  config::Backend entry_;
};

}  // namespace detail_compute_backend

std::string_view size_class_word(SizeClass s) {
  switch (s) {
    case SizeClass::small: return "small";
    case SizeClass::medium: return "medium";
    case SizeClass::large: return "large";
    case SizeClass::xlarge: return "xlarge";
    case SizeClass::gpu: return "gpu";
  }
  // Reached only by a value outside the enum; "large" is also what backend_profile makes of a size
  // word it does not know.
  return "large";
}

// The default ignores the need and quotes the profile's flat figures. The interruption figures
// stay zero, so the offer reads as a machine that is not taken back.
Quote ComputeBackend::quote(const JobNeed&) const {
  const BackendProfile p = profile();
  Quote q;
  q.price_per_min_micros = p.price_per_min_micros;
  q.start_latency_secs = p.start_latency_secs;
  return q;
}

// Only a backend that takes staged files overrides this and stage_more; the others answer with an
// error that sends the caller to the work directory.
Status ComputeBackend::stage_path(const RunRequest&, std::string_view, const std::vector<StagedFile>&) {
  return fail("{} keeps its work dir: prepare it there", profile().name);
}

Status ComputeBackend::stage_more(const config::Backend&, const std::vector<StagedFile>&) {
  return fail("{} keeps its work dir: prepare it there", profile().name);
}

Result<Bill> ComputeBackend::bill(uint64_t, uint64_t) {
  return fail("{} has no bill Halvorix reads", profile().name);
}

// The entry's own values win and the kind fills the gaps. An EC2 entry that sets none of the
// timing fields gets 60 billed seconds, a start latency of 90 and no job time limit (0).
BackendProfile backend_profile(std::string_view name, const config::Backend& entry) {
  using detail_compute_backend::scaled;
  using config::Kind;
  const bool runner = entry.kind == Kind::brindlow;
  const bool ec2 = entry.kind == Kind::ec2;
  BackendProfile p;
  p.name = std::string(name);

  const std::string size = config::backend_size(entry);
  p.size_class = size == "medium"   ? SizeClass::medium
                 : size == "xlarge" ? SizeClass::xlarge
                 : size == "gpu"    ? SizeClass::gpu
                 : size == "small"  ? SizeClass::small
                                    : SizeClass::large;
  const double per_min = config::backend_price_per_min(entry);
  p.price_per_min_micros = scaled(per_min, 1e6);
  p.prices = config::backend_prices(entry);

  // Zero means "not set" here and for max_job_secs, so the kind's default replaces it. The start
  // latency is optional instead, so an explicit 0 there is kept.
  p.min_billed_secs = entry.min_billed_secs != 0 ? entry.min_billed_secs : (runner || ec2) ? 60 : 0;
  p.start_latency_secs = entry.start_latency_secs ? *entry.start_latency_secs : runner ? 75.0 : ec2 ? 90.0 : 0.0;
  p.max_job_secs = entry.max_job_secs != 0 ? entry.max_job_secs : runner ? 7200 : 0;
  // Limits in the entry replace the defaults as a whole. Without them only the concurrency is
  // filled in, and the hourly creation limit stays 0.
  if (entry.limits) {
    p.limits = ProfileLimits{entry.limits->concurrency, entry.limits->creations_per_hour, entry.limits->clock_hour};
  } else {
    p.limits.concurrency = runner ? 80 : uint32_t(entry.capacity);
  }

  p.reference_price_micros = scaled(entry.reference_price, 1e6);
  // Gigabytes are decimal here: 16 becomes 16,000,000,000 bytes, not 16 times 2^30.
  p.disk_bytes = scaled(entry.disk_gb, 1e9);
  p.memory_bytes = scaled(entry.memory_gb, 1e9);
  p.slowness = entry.slowness;
  p.capacity = entry.capacity;
  p.billing = entry.billing;
  p.one_tenant_at_a_time = entry.one_tenant;
  p.ephemeral = config::is_ephemeral(entry);
  // A machine may cost nothing, so a missing price is flagged only for the other kinds. The flag
  // lets a reader tell a price that was never given from a real zero.
  p.price_unknown = !detail_compute_backend::is_machine_kind(entry.kind) && !(per_min > 0);
  return p;
}

std::unique_ptr<ComputeBackend> open_backend(std::string_view name, const config::Backend& entry) {
  using config::Kind;
  if (detail_compute_backend::is_machine_kind(entry.kind))
    return std::make_unique<MachineBackend>(new_machine_backend(name, entry));
  // Held in a local for the whole call, so the chosen function stays alive even if
  // set_remote_backend_makers runs meanwhile.
  const auto makers = detail_compute_backend::makers_now();
  if (entry.kind == Kind::brindlow)
    return makers->runner_service ? makers->runner_service(name, entry)
                                  : std::make_unique<BrindlowBackend>(std::string(name), entry);
  if (entry.kind == Kind::ec2) return makers->ec2 ? makers->ec2(name, entry) : open_ec2_backend(name, entry);
  return std::make_unique<detail_compute_backend::UnrunnableBackend>(std::string(name), entry);
}

uint32_t backend_busy_count(std::string_view name, const config::Backend& entry) {
  using config::Kind;
  if (detail_compute_backend::is_machine_kind(entry.kind)) return machine_run_count_of(name, entry);
  const auto makers = detail_compute_backend::makers_now();
  if (entry.kind == Kind::brindlow)
    return makers->runner_busy_count ? makers->runner_busy_count(name, entry) : brindlow_running_jobs(name, entry);
  return makers->ec2_busy_count ? makers->ec2_busy_count(name, entry) : ec2_busy_count(name, entry);
}

std::vector<std::string> backend_runs(std::string_view name, const config::Backend& entry) {
  if (!detail_compute_backend::is_machine_kind(entry.kind)) return {};
  // Asks a temporary backend object built from the same entry; nothing of it is kept after the
  // call.
  return new_machine_backend(name, entry).machine_runs_of();
}

// EC2 is the one kind whose capacity is worked out by a function; for the others the entry's
// number is the answer.
uint32_t backend_capacity(std::string_view name, const config::Backend& entry) {
  if (entry.kind == config::Kind::ec2) {
    const auto makers = detail_compute_backend::makers_now();
    return makers->ec2_capacity ? makers->ec2_capacity(name, entry) : backend_job_capacity(name, entry);
  }
  return entry.capacity;
}

// Replaces the whole set and merges nothing: a function left empty returns its operation to the
// built-in road. Calls already under way finish with the set they took.
void set_remote_backend_makers(RemoteBackendMakers makers) {
  *detail_compute_backend::remote_makers().lock() = std::make_shared<const RemoteBackendMakers>(std::move(makers));
}

}  // namespace halvorix::exec

namespace halvorix::exec {

HALVORIX_MEMBERS_DEFAULTED(RunResult)
HALVORIX_MEMBERS_DEFAULTED(RunRequest)

}  // namespace halvorix::exec
