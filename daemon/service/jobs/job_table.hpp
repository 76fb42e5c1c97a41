#pragma once
// The tenant's table of check jobs and the life of one job worker: a job is
// registered under a new run id and its worker thread started; the worker
// takes a clone slot, waits for the job's start time, prepares the job's
// working clone, runs the job's body (a panic in it is caught and frees the
// run) and ends the job: out of the table, its leases and carried entries
// released, its stall booked, the move's wait set or cleared, its trail's
// last line written, and the repos that wait for compute woken.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/job_handle.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// What the worker owns: the repo's record, the thread label and the move.
struct JobContext {
  Repo repo;
  std::string label;
  std::string move;
};

// Appends a line to the move's trail.
using TrailSink = std::function<void(std::string_view)>;

// A job's body, called once by its worker with the service, the context, the
// job's clone directory, its handle and the move's trail. `Cancelled` and
// `Waiting` errors are told apart by type.
using JobBody = std::function<Status(const ServiceHandle&, const JobContext&, std::filesystem::path,
                                     const JobHandle&, const TrailSink&)>;

// The tenant's next run number, rising across restarts: numbers are
// reserved in blocks of 100 by writing the block's end to
// `jobs/run-ids.txt`, and handed out from memory until the block is used up.
// Never fails; a failed write is said on standard error.
uint64_t reserve_run_id(TenantService& service);

// When a job's worker fetches its working clone: before the body runs, or
// beside the body's first steps, which wait for it (`JobHandle::clone_ready`)
// before they use the clone or book anything. Either way a failed fetch is
// the job's error.
enum class CloneFetch : uint8_t { before_body, beside_body };

// Registers the job and starts its worker thread ("{repo} job {n}"). When no
// thread can be started, throws "failed to spawn thread" (the pass or the
// answer that asked is caught as a panic). Gives the run id.
uint64_t start_job_worker(const ServiceHandle& service, const Repo& repo, std::string_view move, JobSpec spec,
                          JobBody body, CloneFetch fetch = CloneFetch::before_body);

// Asked before each job thread starts (tests: one that throws
// std::system_error stands for a thread that cannot be started); empty
// clears it.
void set_job_spawn_probe(std::function<void()> probe);

// The number of jobs in the job table, read under its lock.
uint64_t running_job_count(TenantService& service);
// Whether none of the table's jobs keeps the service busy: each left is
// cancelled or given up and only winding down.
bool jobs_quiet(TenantService& service);

// A running job (no stop text, not cancelled) of the repo and move; the
// merge train's jobs for the move are not its own.
bool job_running_for(TenantService& service, std::string_view repo, std::string_view move);
// The moves of the repo `job_running_for` says yes to.
std::set<std::string, std::less<>> moves_with_jobs_running(TenantService& service, std::string_view repo);

// Waits (polling every 0.2 s with no lock held) for the job's start time;
// a `Cancelled` error when the job is gone, cancelled or given up.
Status wait_for_job_start(TenantService& service, uint64_t run_id);

// Ends the job with its body's result.
void finish_job(TenantService& service, uint64_t run_id, const JobContext& context, std::string_view move,
                const Status& result, const TrailSink& trail);

// The move's trail as the job worker writes it: "{secs} {text}" appended
// while the move has a trail (its job worker starts one); else nothing.
TrailSink trail_sink(const ServiceHandle& service, std::string_view repo, std::string_view move);
std::vector<std::string> move_trail(TenantService& service, std::string_view repo, std::string_view move);

// The working clone of a repo's job in slot `slot`: jobs/<tenant>/<repo key>
// for slot 0, "~{slot + 1}" appended for the others.
std::filesystem::path job_clone_path(const TenantService& service, std::string_view repo, uint64_t slot);
// Makes or refreshes the clone from the repo's mirror (its pins and change
// refs, and the branches its origin remote follows, in one fetch), dropping
// the pins earlier jobs left; gives its path.
Result<std::filesystem::path> job_work_clone(TenantService& service, std::string_view repo, uint64_t slot);

// ---- the carry file: the checks a job finished, per (repo, move, key) -----------

struct CarryEntry {
  std::string repo;
  std::string move;
  std::string key;
  uint64_t at = 0;
  friend bool operator==(const CarryEntry&, const CarryEntry&) = default;
};
std::filesystem::path carry_file_path(const TenantService& service);
// A missing or unreadable file reads as empty.
std::vector<CarryEntry> read_carry_file(TenantService& service);
// Written whole and durably; an error is dropped.
void write_carry_file(TenantService& service, const std::vector<CarryEntry>& entries);
// Adds (repo, move, key, now), dropping entries a day old and the same triple.
void note_carried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view key);
bool find_carried_run(TenantService& service, std::string_view repo, std::string_view move, std::string_view key);

// Raises the feed's change counter and wakes its readers.
void raise_job_news(TenantService& service);

}  // namespace halvorix::daemon
