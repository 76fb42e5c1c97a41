/*
 * Takes a finished check job to its judgement: one backend in an open incident may first get a
 * canary run, then the job is judged on the backends usable after that, or answered with a
 * `Waiting` when an open incident leaves none. The canary comes first because its result can end
 * an incident before the usable backends are listed. Beside this, the code samples Linux's /proc
 * files to tell whether the machine is busy, and notes what a change touched as a fact. Touched
 * files go through one process-wide cache behind a lock, which read_ahead_for_booking fills and
 * note_touch_fact later reads.
 */
#include "daemon/service/judging/job_result.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "base/text.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/incident_canary.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"
#include "zazo/touched_files.hpp"

#include "daemon/service/jobs/install_compute.hpp"

namespace halvorix::daemon {

std::string backend_trip_key(const TenantService& service, std::string_view backend) {
  return tripwire_key(service.tenant, backend);
}

std::string paused_on_incident_text(std::string_view backend, uint64_t since) {
  return fmt::format("infra incident on {} since {}: judging there is paused until a canary judgement passes", backend,
                     core::format_utc_minute(since));
}

Status job_result_callback(const JobResultInput& job, const Repo& repo, TenantService& service) {
  BackendsInForce all;
  // A failed listing is no error here: `all` stays empty, so no canary runs and no incident is
  // found below, and the job still goes on to judge_job_result.
  if (auto listed = repo_backends(service, repo)) all = std::move(*listed);

  // An open incident's canary: the first backend in one whose slot this
  // judgement claims judges a tree known to be green there (never a
  // change's); the incident ends when that passes.
  const uint64_t now = core::now_unix_secs();
  // A job without a sink gets one that drops its lines, so the canary run can be handed a callable
  // sink either way.
  const LogSink progress = job.progress ? job.progress : LogSink([](std::string_view) {});
  for (const auto& [name, backend] : all) {
    const std::string key = backend_trip_key(service, name);
    if (!tripwire::backend_tripped(service.home, key)) continue;
    // Claiming comes after the check for an open incident and before the run; a judgement that
    // doesn't get the slot moves on to the next backend.
    if (!tripwire::claim_canary(service.home, key, now, service.task)) continue;
    CanaryAsk ask;
    ask.from = job.from;
    ask.to = job.to;
    ask.backend = name;
    ask.tip_when_unknown = true;
    const std::optional<CanaryRun> canary = run_incident_canary(service, repo, ask, progress);
    // Without a canary result there is nothing to note, so the slot is given back for a later
    // judgement to claim.
    if (!canary) tripwire::release_canary(service.home, key);
    else (void)tripwire::note_canary(service.home, key, core::now_unix_secs(), canary->signature);
    // One canary at most per judgement, whatever its result; other backends in an incident wait
    // for later ones.
    break;
  }

  // The job itself, on the backends usable now.
  BackendsInForce usable;
  // Listed only now, after the canary, so that a backend whose incident has just ended can count
  // as usable.
  if (auto listed = usable_backends(service, repo)) usable = std::move(*listed);
  // Nothing usable while a backend is in an open incident: judging waits.
  if (usable.empty()) {
    // The first backend found in an incident names the wait. If none is, the loop falls through
    // and the job is judged with an empty backend set.
    for (const auto& [name, backend] : all) {
      auto incident = tripwire::open_incident(service.home, backend_trip_key(service, name));
      if (!incident) continue;
      std::string why = paused_on_incident_text(name, incident->since);
      std::string shown =
          is_own_compute_name(name) ? paused_on_incident_text(tenant_backend_label(service, name), incident->since)
                                    : why;
      return core::fail_with(core::Waiting{std::move(why), std::move(shown), {}});
    }
  }
  // The captured record is const, so a copy takes the repo and the backends in force now.
  JobResultInput in = job;
  in.repo = repo;
  in.backends = std::move(usable);
  return judge_job_result(service, in);
}

namespace detail_job_result {

// What a change touches between two commits never changes: the touches of
// a pair of commit ids already read are kept (bounded; emptied when full),
// so a change judged again reads no git for them.
struct TouchedCache {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<core::FileTouch>> by_key;  // (mirror, base, head)
};
constexpr size_t kTouchedCacheSize = 256;
bound::Guarded<TouchedCache>& touched_cache() {
  // Allocated once and never destroyed, so threads still running at exit can't meet a dead cache.
  static auto* cache = new bound::Guarded<TouchedCache>(65535);
  return *cache;
}

// The files base...head touched.
std::optional<std::vector<core::FileTouch>> touched(const std::filesystem::path& mirror, std::string_view head,
                                                    std::string_view base) {
  // Only full commit ids are kept: a branch name can point to another commit later, which would
  // make a kept answer stale.
  const bool keep = base::is_full_hex_id(head) && base::is_full_hex_id(base);
  const auto key = std::make_tuple(mirror.string(), std::string(base), std::string(head));
  if (keep) {
    auto cache = touched_cache().lock();
    if (auto it = cache->by_key.find(key); it != cache->by_key.end()) return it->second;
  }
  // Git runs without the lock held, so two threads may read the same pair at once; both then store
  // the same answer. A failed read isn't kept, and the next call asks git again.
  auto files = zazo::touched_files(mirror, base, head);
  if (files && keep) {
    auto cache = touched_cache().lock();
    // With 256 pairs held, the next store empties the map first and leaves its own pair as the
    // only one.
    if (cache->by_key.size() >= kTouchedCacheSize) cache->by_key.clear();
    cache->by_key.insert_or_assign(key, *files);
  }
  return files;
}

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the number after "key:", skipping the padding: "MemTotal:   16000000 kB" gives 16000000.
// None when the key is absent or no number follows.
std::optional<uint64_t> meminfo_kb(const std::string& text, std::string_view key) {
  const size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(text.substr(at + key.size() + 1));
  uint64_t kb = 0;
  if (!(line >> kb)) return std::nullopt;
  return kb;
}

}  // namespace detail_job_result

MachineLoad sample_machine_load() {
  MachineLoad s;
  if (auto text = detail_job_result::read_small_file("/proc/loadavg")) {
    std::istringstream in(*text);
    double one = 0;
    if (in >> one) s.load = one;
  }
  if (auto text = detail_job_result::read_small_file("/proc/pressure/cpu")) {
    const size_t at = text->find("some avg10=");
    if (at != std::string::npos) {
      // 11 is the length of "some avg10=", so "some avg10=12.50 avg60=3.00" reads as 12.5.
      std::istringstream in(text->substr(at + 11));
      double v = 0;
      if (in >> v) s.cpu_pressure = v;
    }
  }
  if (auto text = detail_job_result::read_small_file("/proc/meminfo")) {
    s.mem_total_kb = detail_job_result::meminfo_kb(*text, "MemTotal");
    s.mem_available_kb = detail_job_result::meminfo_kb(*text, "MemAvailable");
  }
  return s;
}

// A reading that is missing never makes the machine busy, and the limits themselves are still
// fine: a load of 8 against a limit of 8 is not busy.
bool machine_load_is_busy(const MachineLoad& s, double load_limit) {
  if (s.load && *s.load > load_limit) return true;
  if (s.cpu_pressure && *s.cpu_pressure > 10) return true;
  // Needs both figures: with 16000000 kB in total, busy starts below 1600000 kB available.
  if (s.mem_total_kb && s.mem_available_kb &&
      static_cast<double>(*s.mem_total_kb) * 0.1 > static_cast<double>(*s.mem_available_kb))
    return true;
  return false;
}

bool machine_is_busy() {
  // hardware_concurrency may return 0 when the count is unknown; the limit is then 1.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return machine_load_is_busy(sample_machine_load(), static_cast<double>(cpus));
}

void note_touch_fact(TenantService& service, const Repo& repo, std::string_view to, std::string_view head,
                     std::string_view base) {
  if (head.empty() || base.empty()) return;
  // Both names are checked before they reach git or the fact's id.
  if (!is_safe_ref_name(head) || !is_safe_ref_name(base)) return;
  const auto mirror = repo_mirror_path(service, repo.repo);
  auto files = detail_job_result::touched(mirror, head, base);
  if (!files) return;
  nlohmann::json data = core::touch_summary(*files);
  data["base"] = std::string(base);
  data["to"] = std::string(to);
  const uint64_t now = core::now_unix_secs();
  core::Fact fact = core::new_fact("touch", now);
  // The id is built from repo, head and base, without the target or the time, so that a repeat of
  // the same pair is recognised below.
  fact.id = fmt::format("touch:{}:{}:{}", repo.repo, head, base);
  fact = core::fact_with_repo(std::move(fact), repo.repo);
  fact = core::fact_with_change(std::move(fact), head);
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), std::move(data));
  // The same head judged on the same base again (a job judged anew after a
  // kill, or the push's own touch of it) writes no second fact.
  (void)core::append_fact_once(service.tenant_store(), fact);
}

void read_ahead_for_booking(TenantService& service, const Repo& repo, std::string_view commit,
                            std::string_view head, std::string_view base) {
  const auto mirror = repo_mirror_path(service, repo.repo);
  // Called only for what it leaves kept; the result and any failure are dropped. It runs even when
  // head or base is unusable, since it needs the commit alone.
  if (!commit.empty()) (void)zazo::commit_tree_id(mirror, commit);
  if (head.empty() || base.empty() || !is_safe_ref_name(head) || !is_safe_ref_name(base)) return;
  (void)detail_job_result::touched(mirror, head, base);
}

}  // namespace halvorix::daemon
