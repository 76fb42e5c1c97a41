#include "daemon/service/jobs/job_entries.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "seam/durable.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_job_entries {

// A run folder's name is one path part.
bool is_run_dir_name(std::string_view id) {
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
    if (!e.is_directory(type_ec) || e.is_symlink(type_ec)) continue;
    ListedJob job{e.path().filename().string(), std::nullopt};
    if (!wanted(job.dir)) continue;
    if (auto bytes = base::read_file_if_exists(e.path() / "entry.json"); bytes && *bytes)
      if (auto entry = read_job_entry(**bytes)) job.entry = std::move(*entry);
    out.push_back(std::move(job));
  }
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
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("making {}: {}", dir.string(), ec.message());
  return seam::write_file_atomic(dir / "entry.json", write_job_entry_text(entry));
}

Result<RunningJob> start_job_entry(const std::filesystem::path& home, const JobRunEntry& entry) {
  enter_work_after_pause(home);
  WorkGuard work = WorkGuard::entered();
  HX_TRY(write_job_entry(home, entry));
  return RunningJob{entry.id, std::move(work)};
}

std::vector<ListedJob> list_job_run_dirs(const std::filesystem::path& home) {
  return detail_job_entries::listed_run_dirs(home, [](std::string_view) { return true; });
}

std::vector<ListedJob> list_tenant_job_run_dirs(const std::filesystem::path& home, std::string_view tenant) {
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
