#include "daemon/boot/leftover_jobs.hpp"

#include <system_error>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/disk.hpp"
#include "daemon/service/jobs/carried_runs.hpp"
#include "daemon/tenant_backends.hpp"
#include "daemon/tokens.hpp"
#include "exec/install_backends.hpp"
#include "exec/job_marks.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_reaping.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

std::string daemon_owner_tag(const std::filesystem::path& home) {
  return "d" + base::sha256_hex(home.string()).substr(0, 12);
}

Result<std::vector<std::string>> take_leftover_jobs_here(const std::filesystem::path& home,
                                                         const std::set<std::string>& served) {
  exec::set_owner_tag(daemon_owner_tag(home));
  // Check jobs an earlier daemon left running in their kept folders are
  // spared: the tenants' services take them over.
  keep_carried_job_marks(home, served);
  const exec::LiveMarks live = exec::live_marks();
  HX_ASSIGN(std::string out, exec::run_cleanup_here(exec::sweep_script(live.marks, live.top)));
  std::vector<std::string> lines;
  const std::vector<std::string> pids = exec::reaped_pids(out);
  if (!pids.empty()) {
    std::string joined;
    for (const std::string& p : pids) joined += (joined.empty() ? "" : " ") + p;
    lines.push_back(fmt::format("halvorix: took {} leftover job process(es) of an earlier daemon: {}", pids.size(),
                                joined));
  }
  return lines;
}

namespace detail_leftover_jobs {

namespace fs = std::filesystem;

// The ids a sweep's "reaped {pid}" lines name.
std::vector<std::string> taken_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with("reaped ")) out.emplace_back(base::trim_unicode_space(std::string_view(l).substr(7)));
  return out;
}

}  // namespace detail_leftover_jobs

std::set<std::string> marks_in_use(const std::filesystem::path& home) {
  std::set<std::string> out;
  // A run folder lies at most three folders below `runs` or `tasks`.
  for (const char* top : {"runs", "tasks"}) collect_marks(home / top, 3, out);
  return out;
}

std::vector<std::string> take_leftover_jobs(const std::filesystem::path& home) {
  std::error_code ec;
  if (!std::filesystem::exists(home / "store", ec)) return {};
  auto opened = open_home_store(home);
  if (!opened) return {fmt::format("leftover jobs not looked for: {}", opened.error().to_string())};
  const std::string key = daemon_owner_tag(home);
  const std::set<std::string> marks = marks_in_use(home);
  const std::vector<std::string> tenants = list_tenants(*opened).value_or(std::vector<std::string>{});
  std::vector<std::string> lines;
  std::set<std::vector<std::string>> prefixes;  // an empty one: no prefix
  auto sweep = [&](const std::string& owner, const std::map<std::string, config::Backend>& backends) {
    for (const auto& [name, entry] : backends) {
      if (entry.kind != config::Kind::local || !prefixes.insert(entry.prefix).second) continue;
      const exec::MachineBackend machine(name, entry);
      auto swept = exec::sweep_machine_for_supervisor(machine, key, marks);
      if (!swept) {
        lines.push_back(fmt::format("leftover jobs on backend `{}` of {} not taken: {}", name, owner,
                                    swept.error().to_string()));
        continue;
      }
      const std::vector<std::string> taken = detail_leftover_jobs::taken_of(*swept);
      if (taken.empty()) continue;
      std::string joined;
      for (const std::string& t : taken) joined += (joined.empty() ? "" : " ") + t;
      lines.push_back(fmt::format("took {} process(es) jobs of an earlier daemon left on backend `{}` of {}: {}",
                                  taken.size(), name, owner, joined));
    }
  };
  // The install's own backends first: a tenant's own are never on this
  // machine's processes, so the local ones are mostly the install's.
  if (auto own = exec::read_backends_yaml(home)) sweep(std::string(seam::install_tenant().str()), *own);
  for (const std::string& tenant : tenants) {
    auto id = seam::parse_tenant_id(tenant);
    if (!id) continue;
    if (auto backends = load_tenant_backends(seam::TenantStore{*id, opened->store})) sweep(tenant, *backends);
  }
  return lines;
}

}  // namespace halvorix::daemon
