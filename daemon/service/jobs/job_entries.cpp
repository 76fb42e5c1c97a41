/*
 * Keeps each check job's record on disk, and the daemon's count of work in flight, in step with
 * the job's life. open_job_ticket takes a unit of work and then writes the entry; a recorded start
 * rewrites the entry and gives the unit back; job_finished removes the folder and gives back a
 * unit still held. The threads of a job share its ticket: the lock on entry_ orders entry writes
 * against the ending, and two atomic flags make the ending and the giving back happen once. The
 * listings read the folders back, keeping those whose entry does not parse.
 */
#include "daemon/service/jobs/job_entries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "seam/durable.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_job_entries {

// A run folder's name is one path part.
bool is_run_dir_name(std::string_view id) {
  // The name is joined to runs/ for writing and for remove_all, so "." would reach runs/ itself
  // and ".." the whole home.
  return !id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..";
}

// Every folder under runs/ that `wanted` takes by its name, with its entry
// when it reads, ordered by id (the folder's name when it has no entry).
std::vector<ListedJob> listed_run_dirs(const std::filesystem::path& home,
                                       const std::function<bool(std::string_view)>& wanted) {
  std::vector<ListedJob> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "runs", ec);
  if (ec) return out;
  // Incremented with an error code: a folder that fails mid-listing ends the
  // listing instead of throwing out of it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& e = *it;
    std::error_code type_ec;
    // is_directory follows links, so the second test is what leaves out a link to a folder.
    if (!e.is_directory(type_ec) || e.is_symlink(type_ec)) continue;
    ListedJob job{e.path().filename().string(), std::nullopt};
    // The name is tested before entry.json is opened, so a folder that is not wanted costs no
    // read.
    if (!wanted(job.dir)) continue;
    if (auto bytes = base::read_file_if_exists(e.path() / "entry.json"); bytes && *bytes)
      if (auto entry = read_job_entry(**bytes)) job.entry = std::move(*entry);
    out.push_back(std::move(job));
  }
  // The ids compare as text, not as numbers: "10" comes before "9".
  std::sort(out.begin(), out.end(), [](const ListedJob& a, const ListedJob& b) {
    const std::string& ka = a.entry ? a.entry->id : a.dir;
    const std::string& kb = b.entry ? b.entry->id : b.dir;
    return ka < kb;
  });
  return out;
}

}  // namespace detail_job_entries

std::string write_job_entry_text(const JobRunEntry& entry) {
  if (entry.expected && !std::isfinite(*entry.expected)) {
    // JSON has no NaN or infinity, so such a figure is written as absent, from a copy because the
    // entry is const.
    JobRunEntry copy = entry;
    copy.expected.reset();
    return base::to_json(copy);
  }
  return base::to_json(entry);
}

Result<JobRunEntry> read_job_entry(std::string_view bytes) { return base::from_json_bytes<JobRunEntry>(bytes); }

Status write_job_entry(const std::filesystem::path& home, const JobRunEntry& entry) {
  if (!detail_job_entries::is_run_dir_name(entry.id))
    return fail("`{}` is not a run folder's name", entry.id);
  const std::filesystem::path dir = home / "runs" / entry.id;
  std::error_code ec;
  // A folder that already exists is no error, which lets a recorded start write the entry again.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("making {}: {}", dir.string(), ec.message());
  return seam::write_file_atomic(dir / "entry.json", write_job_entry_text(entry));
}

JobTicket::JobTicket(std::filesystem::path home, JobRunEntry entry)
    : home_(std::move(home)), entry_(bound::leaf_lock_level, std::move(entry)) {}

// After an explicit job_finished this does nothing, since finished_ is already set.
JobTicket::~JobTicket() { job_finished(*this); }

void JobTicket::uncount() {
  // The exchange hands true to one caller only, so threads that race here give back a single unit.
  if (counted_.exchange(false)) leave_work();
}

void JobTicket::started_as(const std::function<void(JobRunEntry&)>& set, const std::string& as) {
  {
    // Held through the write: job_finished sets finished_ under this same lock and removes the
    // folder afterwards, so a write cannot slip in behind the removal.
    auto e = entry_.lock();
    set(*e);
    // An ended job's folder is gone: it is not made again.
    if (Status wrote = finished_.load() ? ok() : write_job_entry(home_, *e); !wrote)
      fmt::print(stderr, "halvorix: run {} ({} {}) started as {}, but the job registry could not record it: {}\n",
                 e->id, e->repo, e->from, as, wrote.error().to_string());
  }
  // The ticket's lock is let go before the count's is taken.
  uncount();
}

Result<std::shared_ptr<JobTicket>> open_job_ticket(const std::filesystem::path& home, const JobRunEntry& entry) {
  enter_work_after_pause(home);
  auto ticket = std::make_shared<JobTicket>(home, entry);
  ticket->counted_.store(true);
  if (Status wrote = write_job_entry(home, entry); !wrote) {
    // Nothing was registered: nothing to remove, the count given back.
    ticket->finished_.store(true);
    // With finished_ set, the destructor's job_finished returns before its own uncount, so the
    // unit must be given back here.
    ticket->uncount();
    return fail(std::move(wrote.error()));
  }
  return ticket;
}

std::filesystem::path job_run_dir(const JobTicket& ticket) { return ticket.home() / "runs" / ticket.entry().id; }

void job_started_as_group(JobTicket& ticket, int32_t pgid) {
  ticket.started_as(
      [pgid](JobRunEntry& e) {
        // Zero or less leaves pgid absent; cast to unsigned, -1 would be stored as 4294967295.
        if (pgid > 0) e.pgid = static_cast<uint32_t>(pgid);
      },
      fmt::format("process group {}", pgid));
}

void job_started_as_job(JobTicket& ticket, std::string_view job) {
  ticket.started_as([job](JobRunEntry& e) { e.job = std::string(job); }, fmt::format("job {}", job));
}

void job_followed(JobTicket& ticket) { ticket.uncount(); }

void job_recount(JobTicket& ticket) {
  // A unit still held is given back first, so that it is not kept through the wait for a marker.
  ticket.uncount();
  enter_work_after_pause(ticket.home());
  // A ticket that ended meanwhile holds nothing.
  if (ticket.finished_.load() || ticket.counted_.exchange(true)) {
    // The unit just taken has no flag of its own here, so it goes back directly and not through
    // uncount.
    leave_work();
    return;
  }
  // job_finished may have run between the test and the exchange above and found counted_ false;
  // this second look gives back the unit it missed.
  if (ticket.finished_.load()) ticket.uncount();
}

void job_finished(JobTicket& ticket) {
  std::string id;
  {
    auto e = ticket.entry_.lock();
    if (ticket.finished_.exchange(true)) return;
    id = e->id;
  }
  remove_job_run_dir(ticket.home(), id);
  ticket.uncount();
}

std::vector<ListedJob> list_job_run_dirs(const std::filesystem::path& home) {
  return detail_job_entries::listed_run_dirs(home, [](std::string_view) { return true; });
}

std::vector<ListedJob> list_tenant_job_run_dirs(const std::filesystem::path& home, std::string_view tenant) {
  // For tenant t1, "t1.5" and the dotless "5" pass, and "t2.5" is left out if "t2" is a tenant id.
  return detail_job_entries::listed_run_dirs(home, [tenant](std::string_view dir) {
    const size_t dot = dir.find('.');
    return dot == std::string_view::npos || dir.substr(0, dot) == tenant ||
           !seam::is_tenant_id(dir.substr(0, dot));
  });
}

void remove_job_run_dir(const std::filesystem::path& home, std::string_view id) {
  if (!detail_job_entries::is_run_dir_name(id)) return;
  std::error_code ec;
  std::filesystem::remove_all(home / "runs" / std::string(id), ec);
}

}  // namespace halvorix::daemon
