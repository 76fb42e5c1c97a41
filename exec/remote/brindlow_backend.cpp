/*
 * Runs a check's job on a rented runner of the service, from choosing a size to cancelling what is
 * left over. A lease starts in `acquire_with` or `adopt`, files are staged under its name, a run
 * or `probe` follows the job, and `release` drops the lease's entries and cancels the jobs still
 * listed for it. The account record, reached through `with_account`, is shared by backends of the
 * same account and carries the counts that decide whether new work is taken. The per-lease maps
 * belong to one backend object, each behind its own lock. `reap_rented_runners` works apart from
 * any lease, on recorded jobs that nobody follows.
 */
#include "exec/remote/brindlow_backend.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_member.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "config/backend_setup.hpp"
#include "exec/check_fit.hpp"
#include "exec/job_marks.hpp"
#include "exec/remote/brindlow_account.hpp"
#include "exec/remote/bundles_bucket.hpp"
#include "seam/seam_helpers.hpp"

namespace halvorix::exec {

namespace detail_brindlow_backend {

// Each entry is a size's name, its vCPUs and its memory in GiB. The prices come from the
// configuration, so the order here does not decide which size is chosen.
constexpr std::array<std::tuple<std::string_view, uint32_t, uint64_t>, 4> kSizes{
    {{"small", 2, 8}, {"medium", 4, 16}, {"large", 8, 32}, {"xlarge", 16, 64}}};

// The count runs for the whole process, so leases made by different backend objects in the same
// second still get different ids.
std::atomic<uint64_t>& lease_counter() {
  static std::atomic<uint64_t> c{0};
  return c;
}
std::atomic<uint64_t>& dir_counter() {
  static std::atomic<uint64_t> c{0};
  return c;
}

// The cheapest size with the vCPUs and memory asked; on equal price the
// fewer vCPUs, then the smaller memory.
std::optional<RunnerSize> fitting_size(const std::vector<RunnerSize>& sizes, const Need& need) {
  std::optional<RunnerSize> best;
  for (const RunnerSize& s : sizes) {
    // Both needs must be met by the same size: 4 vCPUs with 20 GiB passes over `medium`, which has
    // the vCPUs but 16 GiB, and leaves `large` as the smallest candidate.
    if (s.vcpus < need.vcpus || s.memory < need.memory) continue;
    if (!best || std::tie(s.price_micros, s.vcpus, s.memory) < std::tie(best->price_micros, best->vcpus, best->memory))
      best = s;
  }
  return best;
}

}  // namespace detail_brindlow_backend

// `probe` applies this to an id read back from disk before using it in calls to the service. An
// empty id, a slash or white space makes it unusable.
bool is_usable_id(std::string_view id) {
  if (id.empty()) return false;
  // The cast matters because `isalnum` has undefined behaviour for a negative `char`, which a
  // non-ASCII byte can be.
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
  return true;
}

// The directory held until now is deleted before the other one is taken over, since nothing else
// would remove it afterwards.
PrivateDir& PrivateDir::operator=(PrivateDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    // The source is left with an empty path, which its destructor takes as nothing to delete;
    // otherwise both objects would remove the same directory.
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

// The `error_code` form keeps a failed removal from throwing out of a destructor, so a directory
// that cannot be removed stays behind silently.
PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The name joins the process id, the time and a counter, so two calls in the same second differ.
// If the system's temporary directory cannot be found, `/tmp` is used.
Result<PrivateDir> make_private_dir() {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  const auto path = (ec ? std::filesystem::path("/tmp") : tmp) /
                    fmt::format("halvorix-brindlow-{}-{}-{}", ::getpid(), core::now_unix_secs(),
                                detail_brindlow_backend::dir_counter().fetch_add(1) + 1);
  // `mkdir` fails on a name that already exists, so a directory made by someone else is never
  // adopted. Mode 0700 keeps other users out of the job's files.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(Error(std::strerror(errno)).context("making {}", path.string()));
  return PrivateDir(path);
}

BrindlowBackend::BrindlowBackend(std::string name, config::Backend backend)
    : backend_(std::move(backend)), name_(std::move(name)) {}

// A size without a configured price is left out, and so can be neither offered nor chosen for a
// lease.
std::vector<RunnerSize> BrindlowBackend::priced_sizes() const {
  const auto prices = config::backend_prices(backend_);
  std::vector<RunnerSize> out;
  for (const auto& [size, vcpus, gib] : detail_brindlow_backend::kSizes) {
    auto it = prices.find(std::string(size));
    if (it == prices.end()) continue;
    // Memory becomes bytes and the price millionths: 16 GiB is 17179869184, and a price of 0.008
    // becomes 8000. Rounding, not truncating, keeps a binary fraction just below the value from
    // losing a unit.
    out.push_back(RunnerSize{std::string(size), gib << 30, static_cast<uint64_t>(std::llround(it->second * 1e6)), vcpus});
  }
  return out;
}

BackendProfile BrindlowBackend::profile() const {
  BackendProfile p = backend_profile(name_, backend_);
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    // Configured limits win outright over the learned one, even when their hourly figure is 0,
    // which the checks here read as no limit.
    p.limits.creations_per_hour =
        backend_.limits ? backend_.limits->creations_per_hour : learned_limit(r, core::now_unix_secs());
    p.limits.clock_hour = r.clock_hour;
  });
  return p;
}

std::vector<SizePrice> BrindlowBackend::sizes() const {
  std::vector<SizePrice> out;
  for (const RunnerSize& s : priced_sizes())
    out.push_back(SizePrice{s.name, static_cast<double>(s.price_micros) / 1e6, s.memory, s.vcpus, false});
  return out;
}

// An empty result means the job fits. A job that states no need is accepted without looking at the
// sizes.
std::optional<std::string> BrindlowBackend::check_fit(const JobNeed& need) const {
  if (!need.need) return std::nullopt;
  const auto chosen = detail_brindlow_backend::fitting_size(priced_sizes(), *need.need);
  // The message counts in decimal gigabytes while the sizes are binary, so a need of 16 GiB is
  // printed as 17.2 GB.
  if (!chosen || chosen->memory < need.memory)
    return fmt::format("{} has no runner size with {} vCPUs and {:.1f} GB of memory", name_, need.need->vcpus,
                       static_cast<double>(std::max(need.need->memory, need.memory)) / 1e9);
  return std::nullopt;
}

// The first obstacle found becomes the reason, in the order unreachable, concurrency, hourly
// creations, job length; a limit of 0 switches its test off. The cost is filled in even when there
// is a reason.
FullEstimate BrindlowBackend::full_reason(double secs) const {
  FullEstimate e;
  const BackendProfile p = profile();
  // The floor of 0.01 keeps a slowness of zero from making every job look instantaneous.
  e.expected_secs = secs * std::max(p.slowness, 0.01);
  const RunningCount count = running_count();
  if (count.status != 0) {
    e.reason = fmt::format("{} unreachable ({})", name_, count.error);
  } else if (p.limits.concurrency != 0 && count.running >= p.limits.concurrency) {
    e.reason = fmt::format("{} full ({} running of {})", name_, count.running, p.limits.concurrency);
  } else if (p.limits.creations_per_hour != 0 && count.created >= p.limits.creations_per_hour) {
    e.reason = hourly_limit_text(name_, count.created, p.limits.creations_per_hour);
  } else if (p.max_job_secs != 0 && e.expected_secs > static_cast<double>(p.max_job_secs)) {
    e.reason = fmt::format("a job there would take {}s, over {}'s {}s limit", std::llround(e.expected_secs), name_,
                           p.max_job_secs);
  }
  // Billing is by started minutes, with at least one. With a minimum of 60 s, an expected 130 s
  // gives 2.17 minutes, rounded up to 3; at 8000 micros a minute that is 24000.
  const double billed = std::max(e.expected_secs, static_cast<double>(p.min_billed_secs));
  const uint64_t minutes = static_cast<uint64_t>(std::ceil(std::max(billed, 1.0) / 60.0));
  e.cost_low_micros = e.cost_high_micros = p.price_per_min_micros * minutes;
  e.free = !e.reason;
  return e;
}

// The census counts the account's jobs that this process does not follow, and `pending` counts the
// leases it holds, so the sum covers both. A failed census gives status 1 and the error text, with
// the counts left unset.
RunningCount BrindlowBackend::running_count() const {
  RunningCount c;
  auto census = account_census(name_, backend_, [this] { return brindlow_client(); }, [this](const Error& e) { return describe_brindlow_error(e); });
  if (!census) {
    c.status = 1;
    c.error = census.error().to_string();
    return c;
  }
  uint32_t pending = 0;
  with_account(name_, backend_, [&](BrindlowAccount& r) { pending = r.pending; });
  c.running = census->running + pending;
  c.created = census->created;
  return c;
}

// The price of the size that a lease would pick replaces the general one. Without a stated need,
// or when no size fits, the base class's quote stands.
Quote BrindlowBackend::quote(const JobNeed& need) const {
  Quote q = ComputeBackend::quote(need);
  if (need.need)
    if (auto chosen = detail_brindlow_backend::fitting_size(priced_sizes(), *need.need))
      q.price_per_min_micros = chosen->price_micros;
  return q;
}

// Success adds one to `pending`, which `release` takes off again, so each lease must be released
// or the account looks busier than it is. The census comes first because it may call the service,
// which must not happen under the account lock.
Result<Lease> BrindlowBackend::acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) {
  HX_ASSIGN(CensusAnswer census,
            account_census(name_, backend_, [this] { return brindlow_client(); }, [this](const Error& e) { return describe_brindlow_error(e); }));
  const uint32_t limit = backend_.limits ? backend_.limits->concurrency : 80;
  std::optional<std::string> refused;
  const uint64_t now = core::now_unix_secs();
  // The tests and the increment share one hold of the lock. Split in two, they would let two
  // threads both see the last free place and both take it.
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    const uint32_t busy = r.pending + census.running;
    if (limit != 0 && busy >= limit) {
      refused = fmt::format("{} full ({} running of {})", name_, busy, limit);
    } else if (r.uploads_why && r.uploads_until > now) {
      // Adding 59 rounds the wait up to whole minutes, so 61 s left reads as 2 min and a block
      // still in force never reads as 0.
      refused = fmt::format("{}'s context upload budget is full ({}): it frees as uploads age out of its 7-day window; "
                            "asked again in {} min",
                            name_, *r.uploads_why, (r.uploads_until - now + 59) / 60);
    } else if (r.rate && r.rate->until > now) {
      // `min` keeps the unsigned subtraction from wrapping to a huge age if the clock was set back
      // after the refusal was recorded.
      refused = fmt::format("{} at its hourly limit ({}): it refused a job {} min ago and is asked again in {} min",
                            name_, seam::creations_last_hour_text(census.created, r.rate->limit),
                            (now - std::min(now, r.rate->at)) / 60, (r.rate->until - now + 59) / 60);
    } else {
      // This is reached once no recorded refusal is in force. With a limit of 5, the sixth
      // creation in the window is turned away here, before the service is asked.
      const uint32_t hourly = backend_.limits ? backend_.limits->creations_per_hour : learned_limit(r, now);
      if (hourly != 0 && census.created >= hourly) {
        refused = fmt::format("{} at its hourly limit ({})", name_,
                              seam::creations_last_hour_text(census.created, hourly));
      } else {
        ++r.pending;
      }
    }
  });
  if (refused) return fail(not_taking_work(*refused));
  std::string key(job);
  // Slashes are replaced so that the job's name forms one path component: `a/b/c` becomes
  // `a__b__c`. The search resumes two characters on, past the underscores just written.
  for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 2)) key.replace(at, 1, "__");
  Lease lease;
  // The time and counter keep a second lease of the same job apart from the first, which matters
  // because the per-lease maps are keyed by this id.
  lease.id = fmt::format("{}/{}#{}-{}", tenant, job, now, detail_brindlow_backend::lease_counter().fetch_add(1));
  lease.dir = fmt::format("{}/{}", backend_.workdir.empty() ? "halvorix" : backend_.workdir, key);
  // The chosen size is remembered for `lease_runner_size`. If none fits, nothing is stored and the
  // configured size applies.
  if (need.need)
    if (auto chosen = detail_brindlow_backend::fitting_size(priced_sizes(), *need.need)) {
      std::lock_guard g(sizes_lock_);
      lease_sizes_.insert_or_assign(lease.id, chosen->name);
    }
  return lease;
}

Result<RunResult> BrindlowBackend::run(const RunRequest& req) {
  return run_brindlow_job(req, seam::new_cancel(), {});
}

// A cancellation already requested is answered before anything is submitted, as an ordinary result
// with a note in its output and not as an error.
Result<RunResult> BrindlowBackend::run_cancellable(const RunRequest& req, const seam::Cancel& cancel) {
  if (auto reason = cancel.reason()) {
    RunResult r;
    r.output = fmt::format("halvorix: cancelled: {}\n", *reason);
    return r;
  }
  return run_brindlow_job(req, cancel, {});
}

Result<RunResult> BrindlowBackend::run_with_sink(const RunRequest& req, const seam::Cancel& cancel,
                                                 const OutputSink& sink) {
  auto ran = run_cancellable(req, cancel);
  // Output is never streamed while the job runs: the whole of it, once.
  if (ran && sink) sink(ran->output);
  return ran;
}

// With a state directory, the job's id is kept in a file named `job` there, which is the file
// `probe` looks for in its run directory. The directory is made first, so a failure to make it
// ends the check before a job exists.
Result<RunResult> BrindlowBackend::run_check(const RunRequest& req, const seam::Cancel& cancel,
                                             const OutputSink& sink, const CheckContext& check) {
  if (auto reason = cancel.reason()) {
    RunResult r;
    r.output = fmt::format("halvorix: cancelled: {}\n", *reason);
    return r;
  }
  std::function<void(std::string_view)> keep;
  if (!check.state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(check.state_dir, ec);
    if (ec) return fail(Error(ec.message()).context("making {}", check.state_dir));
    // A failed write is noted but does not stop the job; what is lost is the ability to take it
    // over later. The path is captured by value, so the callback does not depend on `check`
    // staying alive.
    keep = [this, spool = check.state_dir](std::string_view job_id) {
      if (auto kept = seam::write_file_atomic(std::filesystem::path(spool) / "job", job_id); !kept)
        note_cleanup_failure(spool, fmt::format("{}: job {}'s id could not be kept in its spool ({}); a daemon that "
                                                "restarts cannot follow or cancel it",
                                                name_, job_id, kept.error().to_string()));
    };
  }
  auto ran = run_brindlow_job(req, cancel, keep);
  if (ran && sink) sink(ran->output);
  return ran;
}

// Counts a lease that did not come through `acquire_with`, so that the decrement in `release` has
// a matching increment. No limit is tested, as the work is already under way.
void BrindlowBackend::adopt(const Lease&) {
  with_account(name_, backend_, [](BrindlowAccount& r) { ++r.pending; });
}

// Takes over a job whose id an earlier run left on disk and waits for its end. The "nothing to
// take over" refusal is given both when there is no usable id and when the job could not be
// followed.
Result<RunResult> BrindlowBackend::probe(const RunSlot& slot, std::string_view run_dir, uint64_t limit_secs,
                                         std::optional<uint64_t>, const seam::Cancel& cancel) {
  auto text = base::read_file_if_exists(std::filesystem::path(run_dir) / "job");
  const std::string job_id =
      text && *text ? std::string(base::trim_unicode_space(**text)) : std::string();
  if (!is_usable_id(job_id)) return fail(not_taking_work("nothing to take over"));
  // The id is registered before following begins because `reap_rented_runners` spares followed
  // jobs; without it, the job could be cancelled as abandoned while it is being watched.
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    ++r.following;
    r.followed.insert(job_id);
  });
  RunResult out = follow_brindlow_job(slot.lease.id, job_id, lease_runner_size(slot.lease.id), limit_secs,
                                      std::chrono::steady_clock::now(), brindlow_redactor({}), cancel);
  with_account(name_, backend_, [&](BrindlowAccount& r) {
    if (r.following > 0) --r.following;
    r.followed.erase(job_id);
  });
  // A cancellation outranks whatever following returned, including a failure to follow, so a
  // cancelled check is not sent back to run again.
  if (auto reason = cancel.reason()) {
    RunResult c;
    c.output = fmt::format("halvorix: cancelled: {}\n", *reason);
    return c;
  }
  // The case is recognised by the words "following job" in the failure note, so this test and the
  // text that `follow_brindlow_job` writes must change together.
  if (out.infra && out.failure_note && out.failure_note->find("following job") != std::string::npos) {
    fmt::print(stderr, "{}: job {} could not be followed after a restart ({}); it is cancelled and runs again\n", name_,
               job_id, *out.failure_note);
    // The old job is cancelled before the refusal is returned, to avoid paying for it alongside
    // its replacement.
    cancel_at_provider(slot.lease.id, job_id);
    return fail(not_taking_work("nothing to take over"));
  }
  return out;
}

// Each map is cleared in its own scope, so no two of these locks are held at once and no lock
// order has to be respected. The guard on `pending` keeps an unmatched release from wrapping the
// unsigned count.
void BrindlowBackend::release(const Lease& lease) {
  with_account(name_, backend_, [](BrindlowAccount& r) {
    if (r.pending > 0) --r.pending;
  });
  {
    std::lock_guard g(staged_lock_);
    staged_.erase(lease.id);
  }
  {
    std::lock_guard g(bundles_lock_);
    bundle_lists_.erase(lease.id);
  }
  {
    std::lock_guard g(cache_lock_);
    cache_texts_.erase(lease.id);
  }
  {
    std::lock_guard g(noted_lock_);
    noted_.erase(lease.id);
  }
  {
    std::lock_guard g(sizes_lock_);
    lease_sizes_.erase(lease.id);
  }
  // The job ids are moved out under the lock and cancelled after it is dropped, since cancelling
  // calls the service and may sleep for two seconds.
  std::vector<std::string> jobs;
  {
    std::lock_guard g(running_lock_);
    if (auto it = running_jobs_.find(lease.id); it != running_jobs_.end()) {
      jobs = std::move(it->second);
      running_jobs_.erase(it);
    }
  }
  for (const std::string& job : jobs) cancel_at_provider(lease.id, job);
}

Status BrindlowBackend::test_connection() {
  auto census = account_census(
      name_, backend_, [this] { return brindlow_client(); }, [this](const Error& e) { return describe_brindlow_error(e); });
  // The bundles bucket's key file is read as a job would read it: one the
  // jobs cannot use is said here, not only when a job is staged.
  if (census && backend_.bundles)
    if (auto bucket = read_bundles(*backend_.bundles); !bucket)
      return fail("{}: its bundles bucket: {}", name_, bucket.error().to_string());
  if (census) return ok();
  // A key the service rejects is said as the key's fault.
  const std::string text = census.error().to_string();
  // These phrases are the ones `describe_brindlow_error` writes for statuses 401 and 403.
  // Rewording them there without changing them here would turn a key problem into a general
  // failure.
  if (text.contains("Brindlow rejected its API key") || text.contains("Brindlow refused its API key"))
    return fail(config::key_refused(text));
  return fail(std::move(census.error()));
}

// Builds the job's context in a private directory and publishes it under `place.name` only once
// every file is in place. An early return drops the last reference to the directory, which deletes
// it, though bundles already put in the bucket are not removed.
Status BrindlowBackend::stage_path(const RunRequest& place, std::string_view script,
                                   const std::vector<StagedFile>& files) {
  HX_ASSIGN(PrivateDir made, make_private_dir());
  auto dir = std::make_shared<PrivateDir>(std::move(made));
  std::optional<BundlesBucket> bucket;
  if (backend_.bundles) {
    // A bucket this backend cannot use is its environment's fault, which the
    // operator is told of (the judging's wait raises its alarm).
    auto read = read_bundles(*backend_.bundles);
    if (!read) return fail(Error(fmt::format("environment: {}: {}", name_, read.error().to_string())));
    bucket = std::move(*read);
  }
  Staged staged;
  staged.extra = std::string(script);
  staged.dir = dir;
  std::vector<std::pair<std::string, std::string>> bundles;
  for (const StagedFile& f : files) {
    // The test is on the text alone, so a harmless name such as `a..b` is refused along with real
    // steps to a parent directory.
    if (!f.name.empty() && (f.name.front() == '/' || f.name.find("..") != std::string::npos))
      return fail("`{}` is not a name inside the job's context", f.name);
    const std::filesystem::path placed = dir->path() / f.name;
    std::error_code ec;
    std::filesystem::create_directories(placed.parent_path(), ec);
    if (!f.path.empty()) {
      // With a bucket configured, a bundle is uploaded and just its name and object are recorded,
      // which keeps it out of the context. Without one it is placed like any other file.
      if (f.name.ends_with(".bundle") && bucket) {
        auto object = bundle_object_name(f.path);
        if (!object) return fail(Error(fmt::format("{}: {}", name_, object.error().to_string())));
        if (auto put = put_bundle(*bucket, *object, f.path); !put)
          return fail(Error(fmt::format("{}: {}", name_, put.error().to_string())));
        bundles.emplace_back(f.name, *object);
        continue;
      }
      // A hard link avoids copying the bytes but fails across file systems, hence the copy after
      // it. A linked file shares its contents with the source, so writing to the placed one in
      // place would change both.
      std::filesystem::create_hard_link(f.path, placed, ec);
      if (ec) {
        ec.clear();
        std::filesystem::copy_file(f.path, placed, std::filesystem::copy_options::overwrite_existing, ec);
      }
      if (ec) return fail(Error(ec.message()).context("putting {} in the job's context", f.path));
    } else {
      if (auto w = seam::write_file_atomic_mode(placed, f.bytes, 0644); !w)
        return fail(std::move(w.error()).context("putting {} in the job's context", f.name));
    }
    staged.files.emplace_back(f.name, placed);
  }
  {
    // The list is stored even when empty, so staging again replaces older bundles. `release`
    // erases by lease id, so the cleanup relies on `place.name` being that id.
    std::lock_guard g(bundles_lock_);
    bundle_lists_.insert_or_assign(place.name, std::move(bundles));
  }
  std::lock_guard g(staged_lock_);
  staged_.insert_or_assign(place.name, std::move(staged));
  return ok();
}

// False means that the backend has no cache configured and the texts were not kept. Two empty
// texts clear the lease's entry and still return true.
bool BrindlowBackend::set_job_cache(std::string_view lease, std::string_view before, std::string_view after) {
  if (!config::backend_cache(backend_)) return false;
  std::lock_guard g(cache_lock_);
  if (before.empty() && after.empty()) cache_texts_.erase(std::string(lease));
  else cache_texts_.insert_or_assign(std::string(lease), std::pair{std::string(before), std::string(after)});
  return true;
}

void BrindlowBackend::note_job(std::string_view job) {
  std::lock_guard g(noted_lock_);
  noted_.insert(std::string(job));
}

Result<Bill> BrindlowBackend::bill(uint64_t, uint64_t) { return fail("{} has no bill Halvorix reads", name_); }

// A lease that came through `adopt` has no stored size, as the choice is recorded in
// `acquire_with`; it gets the configured size.
std::string BrindlowBackend::lease_runner_size(std::string_view lease) const {
  {
    std::lock_guard g(sizes_lock_);
    if (auto it = lease_sizes_.find(lease); it != lease_sizes_.end()) return it->second;
  }
  return config::backend_size(backend_);
}

// Collects the cache key file's text, the API key and the caller's extras. The first two are also
// split at colons, so that a part printed by itself is masked too; the extras are taken whole.
core::RedactionSet BrindlowBackend::brindlow_redactor(const std::vector<std::string>& extra) const {
  std::vector<std::string> secrets;
  auto add_with_pieces = [&](const std::string& text) {
    if (text.empty()) return;
    secrets.push_back(text);
    size_t at = 0;
    while (true) {
      const size_t colon = text.find(':', at);
      const std::string piece = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
      // Pieces under four characters are skipped, since masking them would blot out ordinary text:
      // `id7:abcdef` adds the whole and `abcdef`, but not `id7`. A text without a colon is its own
      // single piece and is not added twice.
      if (piece.size() >= 4 && piece != text) secrets.push_back(piece);
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  };
  if (auto cache = config::backend_cache(backend_))
    if (auto text = base::read_file_if_exists(cache->key_file); text && *text)
      add_with_pieces(std::string(base::trim_unicode_space(**text)));
  if (backend_.api_key) add_with_pieces(std::string(base::trim_unicode_space(*backend_.api_key)));
  for (const std::string& e : extra)
    if (!e.empty()) secrets.push_back(e);
  return core::redactor_for_secrets(secrets);
}

std::string BrindlowBackend::key_hint() const {
  if (backend_.key_secret) return fmt::format("set the secret `{}` (`set_secret`)", *backend_.key_secret);
  return "set it on the operator's Backends page, or with `halvorix backend edit`";
}

// A key of nothing but white space counts as missing, and is reported with the way to set it
// before any request is made.
Result<BrindlowClient> BrindlowBackend::brindlow_client() const {
  const std::string_view key = backend_.api_key ? base::trim_unicode_space(*backend_.api_key) : std::string_view();
  if (key.empty())
    return fail("{}: no Brindlow API key is set: {} (a key with the jobs:run scope)", name_, key_hint());
  return make_client(config::backend_api_url(backend_), key);
}

// Each branch ends in the same redaction, because the service's own message may repeat a key.
std::string BrindlowBackend::describe_brindlow_error(const Error& error) const {
  const core::RedactionSet redactor = brindlow_redactor({});
  std::string text;
  if (const BrindlowRefused* r = brindlow_refusal(error); r && r->status == 401) {
    text = fmt::format("{}: Brindlow rejected its API key as invalid or revoked: {} (a key with the jobs:run scope)",
                       name_, key_hint());
  } else if (r && r->status == 403) {
    text = fmt::format("{}: Brindlow refused its API key: {}; the key needs the jobs:run scope and the workspace an "
                       "active zazo",
                       name_, error.to_string());
  } else if (!r && !error.root().starts_with("cannot reach") && !error.payload_as<Lost>()) {
    // This branch takes errors that are neither a refusal nor a lost connection, such as a missing
    // key, which would mislead if called unreachable. Refusals other than 401 and 403 fall to the
    // branch below.
    text = error.to_string();
  } else {
    text = fmt::format("{} unreachable: {}", name_, error.to_string());
  }
  return core::redact_text(redactor, text);
}

// Tries twice, with a new client each time, and gives no result to the caller: a job that may
// still be running ends up as a cleanup note.
void BrindlowBackend::cancel_at_provider(std::string_view lease, std::string_view job_id) const {
  auto once = [&]() -> Status {
    HX_ASSIGN(BrindlowClient client, brindlow_client());
    auto done = cancel_job(client, job_id);
    if (done) return ok();
    // A 409 normally means that there is nothing left to cancel. The exception is a concurrent
    // update, where the job may still be live, so that one counts as a failure and is tried again.
    if (const BrindlowRefused* r = brindlow_refusal(done.error());
        r && r->status == 409 && r->message.find("being updated concurrently") == std::string::npos)
      return ok();  // the job has already ended
    return done;
  };
  if (once()) return;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto second = once();
  if (second) return;
  // The job may have ended between the tries, so its state is read before complaining. If the
  // record cannot be fetched, the note is written.
  if (auto record = fetch_job_record(job_id)) {
    const std::string state = base::json_text_member(*record, "state");
    if (state == "succeeded" || state == "failed" || state == "cancelled" || state == "expired") return;
  }
  note_cleanup_failure(lease, fmt::format("{}: job {} was not cancelled at the provider after two tries ({}); it may "
                                          "still run and be billed",
                                          name_, job_id, describe_brindlow_error(second.error())));
}

Result<nlohmann::json> BrindlowBackend::fetch_job_record(std::string_view job_id) const {
  HX_ASSIGN(BrindlowClient client, brindlow_client());
  return get_job(client, job_id);
}

// Returns a copy, so the caller can work through the list without holding the lock.
std::vector<std::pair<std::string, std::string>> BrindlowBackend::staged_bundles(std::string_view lease) const {
  std::lock_guard g(bundles_lock_);
  auto it = bundle_lists_.find(lease);
  return it == bundle_lists_.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
}

// An id taken off here is no longer cancelled by `release`. The lease's entry stays, possibly with
// an empty list.
void BrindlowBackend::drop_running(std::string_view lease, std::string_view job_id) {
  std::lock_guard g(running_lock_);
  if (auto it = running_jobs_.find(lease); it != running_jobs_.end()) std::erase(it->second, std::string(job_id));
}

// Reports the leases this process holds on the account, without asking the service, so jobs
// started elsewhere are not in the number.
uint32_t brindlow_running_jobs(std::string_view name, const config::Backend& entry) {
  uint32_t n = 0;
  with_account(name, entry, [&](BrindlowAccount& r) { n = r.pending; });
  return n;
}

namespace detail_brindlow_reaping {

// Any one of three signs is enough: a final state, a non-empty conclusion or a completion time. An
// answer that is not an object counts as not ended, so the job is not forgotten on its account.
bool job_ended(const nlohmann::json& job) {
  if (!job.is_object()) return false;
  const std::string state = base::json_text_member(job, "state");
  if (state == "succeeded" || state == "failed" || state == "cancelled" || state == "expired") return true;
  if (auto it = job.find("conclusion"); it != job.end() && it->is_string() && !it->get<std::string>().empty())
    return true;
  auto it = job.find("completed_at");
  return it != job.end() && !it->is_null();
}

}  // namespace detail_brindlow_reaping

// Cancels the tenant's recorded jobs that are neither followed here nor in `held`, and returns
// just those it cancelled. A job found already ended leaves the record without being reported.
Result<std::vector<ReapedRunner>> reap_rented_runners(std::string_view tenant, std::string_view name,
                                                      const config::Backend& entry,
                                                      const std::set<std::string>& held) {
  using detail_brindlow_reaping::job_ended;
  // The ids are copied out because the calls that follow go to the service, and the account lock
  // must not be held across them.
  std::vector<std::string> loose;
  with_account(name, entry, [&](BrindlowAccount& r) {
    for (const auto& [id, t] : r.ours)
      if (t == tenant && !r.followed.contains(id) && !held.contains(id)) loose.push_back(id);
  });
  std::vector<ReapedRunner> out;
  // Returning here means that an account with nothing to reap needs neither a key nor a request.
  if (loose.empty()) return out;
  const BrindlowBackend backend{std::string(name), entry};
  HX_ASSIGN(BrindlowClient client, backend.brindlow_client());
  // The listing answers for the recent jobs at once; an older one is asked alone.
  std::map<std::string, nlohmann::json, std::less<>> listed;
  // A failed listing is not an error: the map stays empty and each job is asked for by itself.
  if (auto jobs = list_jobs(client, 100))
    for (const auto& job : *jobs)
      if (job.is_object() && job.contains("job_id") && job["job_id"].is_string())
        listed.insert_or_assign(job["job_id"].get<std::string>(), job);
  std::vector<std::string> gone;
  for (const std::string& id : loose) {
    nlohmann::json job;
    if (auto it = listed.find(id); it != listed.end()) {
      job = it->second;
    } else if (auto got = get_job(client, id)) {
      job = std::move(*got);
    } else {
      const BrindlowRefused* r = brindlow_refusal(got.error());
      // A 404 means that the service no longer knows the job, so it is forgotten. After any other
      // error the id stays recorded, and a later call tries it again.
      if (r && r->status == 404) gone.push_back(id);
      continue;
    }
    if (job_ended(job)) {
      gone.push_back(id);
      continue;
    }
    // Asked again just before: a run may have taken the job over meanwhile.
    bool followed = false;
    with_account(name, entry, [&](BrindlowAccount& r) { followed = r.followed.contains(id); });
    if (followed) continue;
    auto cancelled = cancel_job(client, id);
    if (!cancelled) {
      const BrindlowRefused* r = brindlow_refusal(cancelled.error());
      if (r && r->status == 409 && r->message.find("being updated concurrently") == std::string::npos)
        gone.push_back(id);  // it ended on its own
      continue;
    }
    gone.push_back(id);
    out.emplace_back(std::string(name), fmt::format("a rented runner of job {} held by no running check: cancelled", id));
  }
  if (!gone.empty())
    with_account(name, entry, [&](BrindlowAccount& r) {
      // The ids are erased one by one from the current record, since jobs may have been added
      // while the lock was free. Saving under the same hold keeps the file in step with memory.
      for (const std::string& id : gone) r.ours.erase(id);
      save_account(name, entry, r);
    });
  return out;
}

}  // namespace halvorix::exec
