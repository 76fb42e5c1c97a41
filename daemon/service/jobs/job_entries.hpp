#pragma once
// The record a running check job leaves in the home, `runs/<id>/entry.json`,
// so that a daemon that takes over (after an update, a crash or a repo move)
// finds the job's processes and books or gives it up; its writer, the listing
// that reads them all back, and the removal of a run folder. The pause and
// drain markers that hold work back are daemon/boot/pause_marker.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/guarded.hpp"
#include "config/check.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "core/booking.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

// What a running check job serves.
enum class JobServes : uint8_t { move, batch, bisect, replay, event, run };

// A running check job, written compactly with its keys in this order; every
// optional key is written, as null when absent, and `shares` is left out
// when the list is empty (a reader takes a missing `shares` as none). Read
// as bytes: `tenant` must be a tenant id, `on` and `lease_id` may be left
// out (empty), and the array form carries every element but those of `on`,
// `lease_id`, `run`, `job` and `shares` (null for an absent value).
struct JobRunEntry {
  std::string id;  // the run folder's name
  std::string tenant;
  std::string repo;
  std::string from;
  JobServes serves = JobServes::move;
  std::string to;
  std::optional<std::string> head;
  std::optional<std::string> commit;
  std::optional<std::string> config;
  std::string on;
  std::string backend;
  std::string lease;
  std::string lease_id;
  uint64_t started = 0;
  uint64_t deadline = 0;
  std::optional<uint32_t> pgid;
  std::optional<uint64_t> run;
  std::optional<std::string> job;
  std::string engine;
  uint32_t daemon = 0;
  std::optional<core::Booking> booking;
  std::vector<core::Booking> shares;  // left out when empty
  config::Supersede supersede = config::Supersede::cancel;
  std::optional<double> expected;     // null when absent or not finite
  friend bool operator==(const JobRunEntry&, const JobRunEntry&) = default;
};

// A run folder as listed: its name, and its entry when it read.
struct ListedJob {
  std::string dir;
  std::optional<JobRunEntry> entry;
};

std::string write_job_entry_text(const JobRunEntry& entry);
// Reads the bytes of an entry.json.
Result<JobRunEntry> read_job_entry(std::string_view bytes);

// Makes runs/<id>/ (and its parents) and writes entry.json whole.
Status write_job_entry(const std::filesystem::path& home, const JobRunEntry& entry);
// The registration of one starting check job: its entry in runs/ and one
// unit of work in flight. The unit is held from the ticket's opening until
// the job's process is recorded as started (its process group or its job on
// a runner service) or the ticket ends, whichever comes first, so a swap
// finds the daemon quiet while the job's processes run on, and the next
// daemon takes them over from the entry. Shared by the threads of the job;
// ending it (also by dropping the last reference) removes the run folder.
class JobTicket {
 public:
  JobTicket(std::filesystem::path home, JobRunEntry entry);
  ~JobTicket();
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;

  const std::filesystem::path& home() const { return home_; }
  JobRunEntry entry() const { return *entry_.lock(); }
  bool counted() const { return counted_.load(); }

 private:
  friend Result<std::shared_ptr<JobTicket>> open_job_ticket(const std::filesystem::path&, const JobRunEntry&);
  friend void job_started_as_group(JobTicket&, int32_t);
  friend void job_started_as_job(JobTicket&, std::string_view);
  friend void job_followed(JobTicket&);
  friend void job_recount(JobTicket&);
  friend void job_finished(JobTicket&);
  // The count given back, once, whichever way comes first.
  void uncount();
  void started_as(const std::function<void(JobRunEntry&)>& set, const std::string& as);

  std::filesystem::path home_;
  mutable bound::Guarded<JobRunEntry> entry_;
  std::atomic<bool> counted_{false};
  std::atomic<bool> finished_{false};
};

// Counts one more unit of work in flight (waiting first while a fresh pause
// or drain marker exists), then writes the entry; a failed write gives the
// count back and is the error.
Result<std::shared_ptr<JobTicket>> open_job_ticket(const std::filesystem::path& home, const JobRunEntry& entry);
// runs/<id> under the home.
std::filesystem::path job_run_dir(const JobTicket& ticket);
// The job's process started as this process group, or as this job of a
// runner service: written into the entry (a write that fails is said on
// standard error, and the start goes on), then the count given back.
void job_started_as_group(JobTicket& ticket, int32_t pgid);
void job_started_as_job(JobTicket& ticket, std::string_view job);
// The job follows a process an earlier daemon started and recorded: there
// is nothing to start, and the count is given back.
void job_followed(JobTicket& ticket);
// Counts the job again (waiting out a fresh marker) before a process of it
// is started anew, or before it takes up the end of a process that ran.
void job_recount(JobTicket& ticket);
// The run folder removed and the count given back; once.
void job_finished(JobTicket& ticket);
// Every folder under runs/, with its entry when it reads, ordered by id (the
// folder's name when it has no entry); nothing when runs/ cannot be read.
std::vector<ListedJob> list_job_run_dirs(const std::filesystem::path& home);
// The same for one tenant: the folders of its runs ("<tenant>.<run>") and
// those named for no tenant (they are read, as everyone's); the folders of
// other tenants' runs are left out unread.
std::vector<ListedJob> list_tenant_job_run_dirs(const std::filesystem::path& home, std::string_view tenant);
// Removes runs/<id> with everything in it; an empty id or one holding "/"
// does nothing, and errors are ignored.
void remove_job_run_dir(const std::filesystem::path& home, std::string_view id);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Words<halvorix::daemon::JobServes> {
  using E = halvorix::daemon::JobServes;
  static constexpr std::string_view name = "JobServes";
  static constexpr std::array<std::pair<E, std::string_view>, 6> words{{{E::move, "move"},
                                                                        {E::batch, "batch"},
                                                                        {E::bisect, "bisect"},
                                                                        {E::replay, "replay"},
                                                                        {E::event, "event"},
                                                                        {E::run, "run"}}};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::JobRunEntry> {
  using T = halvorix::daemon::JobRunEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = false;
  // Null or a value, never cut off the end of the array form.
  static constexpr KeyRule element{.array_default = false};
  static constexpr auto keys = KeyList{
      key("id", &T::id, must),           key("tenant", &T::tenant, seam::must_tenant_id),
      key("repo", &T::repo, must),       key("from", &T::from, must),
      key("serves", &T::serves, must),   key("to", &T::to, must),
      key("head", &T::head, element),    key("commit", &T::commit, element),
      key("config", &T::config, element), key("on", &T::on),
      key("backend", &T::backend, must), key("lease", &T::lease, must),
      key("lease_id", &T::lease_id),     key("started", &T::started, must),
      key("deadline", &T::deadline, must), key("pgid", &T::pgid, element),
      key("run", &T::run),               key("job", &T::job),
      key("engine", &T::engine, must),   key("daemon", &T::daemon, must),
      key("booking", &T::booking, element), key("shares", &T::shares, omit_empty),
      key("supersede", &T::supersede, must), key("expected", &T::expected, element)};
};
