#include "daemon/service/jobs/carried_runs.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "bound/outbound.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/service.hpp"
#include "exec/decimal.hpp"
#include "exec/detached_run.hpp"
#include "exec/job_marks.hpp"
#include "exec/process_run.hpp"

namespace halvorix::daemon {

namespace detail_carried_runs {

constexpr std::string_view kNotCarried = "its run could not be carried across the daemon's update; it is judged again";

bool older_than(const std::filesystem::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  const auto at = std::filesystem::last_write_time(dir, ec);
  if (ec) return true;
  return std::filesystem::file_time_type::clock::now() - at > age;
}

namespace fs = std::filesystem;

// A kept job being followed, and its end once it came.
struct Follow {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<exec::RunResult>> result;
};

std::mutex& book_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<Follow>>& book() {
  static auto* b = new std::map<std::string, std::shared_ptr<Follow>>;
  return *b;
}

std::string key_text(const fs::path& home, std::string_view tenant, const CarriedJobKey& k) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", home.string(), tenant, k.repo, k.from, k.commit,
                     fmt::join(k.checks, "\t"));
}

std::vector<std::string> checks_of(const fs::path& dir) {
  std::vector<std::string> out;
  const std::optional<std::string> text = exec::read_run_file(dir, kCarriedChecksFile);
  if (!text) return out;
  for (std::string_view line : core::output_lines(*text))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

std::optional<int32_t> group_of(const fs::path& dir) {
  const std::optional<std::string> text = exec::read_run_file(dir, "pgid");
  if (!text) return std::nullopt;
  const std::optional<uint64_t> n = exec::read_u64(*text);
  if (!n || *n < 2 || *n > uint64_t(INT32_MAX)) return std::nullopt;
  return int32_t(*n);
}

// Whether the group recorded in the folder still runs as the process it
// recorded (a reused id names another process).
bool group_runs(const fs::path& dir) {
  const std::optional<int32_t> pgid = group_of(dir);
  if (!pgid || !exec::group_alive(*pgid)) return false;
  const std::optional<std::string> leader = exec::read_run_file(dir, "leader");
  const std::optional<std::string> now = exec::process_start_time(*pgid);
  return !leader || (now && *now == *leader);
}

// A kept check job that a follower can take over: it names its checks, no
// runner stopped it, and it still runs or left its status.
bool kept_job_there(const fs::path& dir) {
  if (checks_of(dir).empty() || exec::read_run_file(dir, "stopped")) return false;
  return exec::read_exit_status(dir) || group_runs(dir);
}

// What is left of a run given up: its group stopped and its mark let go,
// so the next sweep takes what it started outside its group.
void stop_left_run(const fs::path& dir) {
  if (group_runs(dir)) exec::stop_group_by_id(*group_of(dir));
  if (auto mark = exec::read_run_file(dir, "mark")) exec::drop_mark(*mark);
}

// The run's label in every text: its check and head, the checks of a
// shared job, or a run that had no check yet.
std::string run_label(const JobRunEntry& e, const std::vector<std::string>& checks) {
  if (checks.empty()) return "a run preparing its work dir";
  if (checks.size() > 1) return fmt::format("a job shared by {}", fmt::join(checks, ", "));
  return fmt::format("{} ({})", checks.front(), e.head ? e.head->substr(0, 10) : std::string("?"));
}

// Gives a run up: its group stopped, its folder removed, its move judged
// again, and the report told.
void give_up_run(TenantService& service, const fs::path& dir, const std::string& id, const JobRunEntry& e,
                 const std::string& text, AdoptionReport& report) {
  stop_left_run(dir);
  remove_job_run_dir(service.home, id);
  note_uncarried_run(service, e.repo, e.from, text);
  report.notes.push_back(fmt::format("{} {}: {}", e.repo, e.from, text));
}

// Takes a kept job over: its slot held again on its machine, a thread
// following it to its end. False when its backend is no longer in force.
bool follow_kept_job(TenantService& service, const std::string& id, const JobRunEntry& e,
                     std::vector<std::string> checks) {
  auto in_force = effective_backends(service);
  if (!in_force) return false;
  auto it = in_force->find(e.backend);
  if (it == in_force->end()) return false;
  std::shared_ptr<exec::ComputeBackend> backend = exec::open_backend(e.backend, it->second.backend);
  if (!backend) return false;
  const exec::Lease lease{e.lease_id, e.lease};
  backend->adopt(lease);
  auto follow = std::make_shared<Follow>();
  const std::string key = key_text(service.home, service.tenant, CarriedJobKey{e.repo, e.from, *e.commit, checks});
  book_mutex().lock();
  book().insert_or_assign(key, follow);
  book_mutex().unlock();
  const uint64_t now = core::now_unix_secs();
  const uint64_t left = e.deadline > now ? e.deadline - now : 1;
  const fs::path home = service.home;
  const fs::path dir = home / "runs" / id;
  std::shared_ptr<PanicLog> panics = service.panics;
  const std::string label =
      e.run ? fmt::format("{} {} adopted {}", service.tenant, e.repo, *e.run)
            : fmt::format("{} {} adopted {}", service.tenant, e.repo, e.from);
  Status spawned = spawn_named_thread(fmt::format("carried {}", e.repo), [=] {
    Result<exec::RunResult> ended = [&] {
      bound::ThreadLabelScope labelled(label);
      return adopt_runs_body(panics.get(), [&] {
        // Held while followed: the reaping gives back no lease a run holds.
        const LeaseHold held = hold_lease_for_work(lease.id);
        return backend->probe(exec::RunSlot{lease.dir, lease}, dir.string(), left, std::nullopt,
                              seam::new_cancel());
      });
    }();
    backend->release(lease);
    remove_job_run_dir(home, id);
    {
      std::lock_guard lock(follow->mu);
      follow->result = std::move(ended);
    }
    follow->cv.notify_all();
    // A result no judging took within ten minutes is forgotten: the move
    // was judged otherwise.
    std::this_thread::sleep_for(std::chrono::minutes(10));
    std::lock_guard lock(book_mutex());
    if (auto at = book().find(key); at != book().end() && at->second == follow) book().erase(at);
  });
  if (!spawned) {
    book_mutex().lock();
    book().erase(key);
    book_mutex().unlock();
    backend->release(lease);
    return false;
  }
  return true;
}

}  // namespace detail_carried_runs

Result<exec::RunResult> adopt_runs_body(PanicLog* panics, const std::function<Result<exec::RunResult>()>& follow) {
  try {
    return follow();
  } catch (...) {
    CaughtPanic record = caught_panic_record(std::current_exception());
    std::string message = record.message;
    if (panics) record_caught_panic(*panics, std::move(record));
    return fail("the daemon failed following it (a panic, caught): {}", message);
  }
}

std::optional<CarriedJobWait> take_carried_job(TenantService& service, const CarriedJobKey& key) {
  using namespace detail_carried_runs;
  std::shared_ptr<Follow> follow;
  {
    std::lock_guard lock(book_mutex());
    auto it = book().find(key_text(service.home, service.tenant, key));
    if (it == book().end()) return std::nullopt;
    follow = std::move(it->second);
    book().erase(it);
  }
  return CarriedJobWait([follow](const seam::Cancel& flag) -> Result<exec::RunResult> {
    std::unique_lock lock(follow->mu);
    while (!follow->result) {
      if (auto reason = flag.reason()) return core::fail_with(core::Cancelled{*reason});
      follow->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return *follow->result;
  });
}

void keep_carried_job_marks(const std::filesystem::path& home, const std::set<std::string>& served) {
  using namespace detail_carried_runs;
  const uint32_t me = static_cast<uint32_t>(::getpid());
  for (const ListedJob& listed : list_job_run_dirs(home)) {
    if (!listed.entry || listed.entry->daemon == me || !served.contains(listed.entry->tenant)) continue;
    const fs::path dir = home / "runs" / listed.dir;
    if (!kept_job_there(dir)) continue;
    if (auto mark = exec::read_run_file(dir, "mark")) exec::keep_mark(*mark);
  }
}

void note_uncarried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view text) {
  using detail_carried_runs::kNotCarried;
  const RepoBranch key{std::string(repo), std::string(move)};
  (*service.wait_notes.lock())[key] = core::Waiting{std::string(text), std::string(kNotCarried), {}};
  (*service.carried_notes.lock())[key] = std::string(kNotCarried);
  events::mark_repo_due(service, repo, "mark");
}

void read_back_carried_runs(TenantService& service) {
  using namespace detail_carried_runs;
  if (service.carried_runs_read.exchange(true)) return;
  const uint32_t me = static_cast<uint32_t>(::getpid());
  const uint64_t now = core::now_unix_secs();
  AdoptionReport report;
  report.at = now;
  report.engine = service.version;
  for (const ListedJob& listed : list_tenant_job_run_dirs(service.home, service.tenant)) {
    if (!listed.entry) {
      if (detail_carried_runs::older_than(service.home / "runs" / listed.dir, std::chrono::seconds(60)))
        remove_job_run_dir(service.home, listed.dir);
      continue;
    }
    const JobRunEntry& e = *listed.entry;
    if (e.tenant != service.tenant || e.daemon == me) continue;
    if (e.run) {
      std::lock_guard held(service.run_ids.mu);
      service.run_ids.next = std::max(service.run_ids.next, *e.run + 1);
    }
    const std::filesystem::path dir = service.home / "runs" / listed.dir;
    const std::vector<std::string> checks = checks_of(dir);
    const std::string label = run_label(e, checks);
    if (e.commit && kept_job_there(dir)) {
      AdoptedRun adopted{e.repo, e.from, std::nullopt, std::nullopt, e.engine, now > e.started ? now - e.started : 0,
                         false};
      if (checks.size() == 1) adopted.check = checks.front();
      // A run whose results this engine keeps none of is stopped and run
      // again under this engine.
      if (core::engine_keeps(e.engine) == "none") {
        adopted.cancelled = true;
        report.adopted.push_back(std::move(adopted));
        give_up_run(service, dir, listed.dir, e,
                    fmt::format("engine {} keeps none of engine {}'s results: {} was cancelled at the update and runs "
                                "again under {}",
                                service.version, e.engine, label, service.version),
                    report);
        continue;
      }
      if (follow_kept_job(service, listed.dir, e, checks)) {
        report.adopted.push_back(std::move(adopted));
        events::mark_repo_due(service, e.repo, "mark");
        continue;
      }
    }
    // A run with neither a process group nor a job never started.
    const bool started = e.pgid || e.job || group_of(dir) || exec::read_run_file(dir, "job");
    give_up_run(service, dir, listed.dir, e,
                started ? fmt::format("interrupted by an update: {} left no exit code; it runs again under {}", label,
                                      service.version)
                        : fmt::format("interrupted by an update before {} started; it runs again under {}", label,
                                      service.version),
                report);
  }
  *service.adoption.lock() = std::move(report);
}

}  // namespace halvorix::daemon
