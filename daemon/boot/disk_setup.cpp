/*
 * Measures the disks of the enabled local and ssh backends and records a budget for those that
 * declare none. `run_disk_setup` sends each backend through `measure_backend_disk`, which uses
 * statvfs and a directory walk here or a script on the remote machine, and both fill the same
 * `DiskMeasure`. `proposed_disk_bytes` turns that into a budget, and `gb_down` converts the byte
 * figures for the view and the record. The result goes into `setup.json` beside the keys already
 * there.
 */
#include "daemon/boot/disk_setup.hpp"

#include <sched.h>
#include <sys/statvfs.h>

#include <cstring>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "exec/compute_backend.hpp"
#include "exec/install_backends.hpp"
#include "exec/load_sample.hpp"
#include "exec/shell_quote.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_disk_setup {

namespace fs = std::filesystem;

// The nearest folder of `path` that exists (the work dir may not yet).
fs::path existing_part(fs::path path) {
  // With only `/data` present, `/data/hx/work` gives `/data`; a relative path with no existing
  // part runs empty and gives the root.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec) && path != path.root_path()) path = path.parent_path();
  return path.empty() ? fs::path("/") : path;
}

uint64_t bytes_under(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // `is_regular_file` follows links, so the second test is needed to keep a link's target from
    // being counted through the link.
    if (it->is_regular_file(e) && !it->is_symlink(e)) total += it->file_size(e);
  }
  return total;
}

Result<DiskMeasure> measure_here(const config::Backend& backend) {
  const fs::path at = existing_part(backend.workdir.empty() ? fs::path("/") : fs::path(backend.workdir));
  struct statvfs st{};
  if (::statvfs(at.c_str(), &st) != 0) return fail("measuring {}: {}", at.string(), std::strerror(errno));
  DiskMeasure m;
  m.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // `f_bavail` leaves out the blocks reserved for root, so these count as used space.
  m.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (!backend.workdir.empty()) m.work = bytes_under(backend.workdir);
  return m;
}

// `df -Pk` and `du -sk` of the work dir, run on the machine.
Result<DiskMeasure> measure_over_ssh(std::string_view name, const config::Backend& backend) {
  std::unique_ptr<exec::ComputeBackend> machine = exec::open_backend(name, backend);
  HX_ASSIGN(exec::Lease lease, machine->acquire_with("install", "disk-setup", exec::JobNeed{}));
  const std::string dir = exec::shell_quote(backend.workdir.empty() ? "." : backend.workdir);
  exec::RunRequest run;
  run.name = lease.id;
  run.tenant = "install";
  run.dir = lease.dir;
  run.limit_secs = 120;
  // The shell climbs to the nearest existing folder as `existing_part` does. `-P` keeps the
  // figures on one line and `tail` drops the heading. The `echo 0` gives a missing work dir a size
  // and lets the script end with status 0.
  run.script = fmt::format("d={}; while [ ! -e \"$d\" ]; do d=$(dirname \"$d\"); done; df -Pk \"$d\" | tail -1; "
                           "du -sk {} 2>/dev/null || echo 0\n",
                           dir, dir);
  auto ran = machine->run(run);
  // Released before the result is checked, so a failed run does not keep the lease.
  machine->release(lease);
  if (!ran) return fail(std::move(ran.error()));
  if (!ran->exited || ran->code != 0) return fail("measuring {}: {}", name, ran->output);
  std::istringstream lines(ran->output);
  std::string df, du;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("halvorix")) continue;
    // The first line kept is `df`'s and the second `du`'s; a later one, such as the `0` echoed
    // after `du` printed a size but failed, is ignored.
    if (df.empty()) df = line;
    else if (du.empty()) du = line;
  }
  std::istringstream dfs(df);
  std::string fsname;
  uint64_t blocks = 0, used = 0, avail = 0;
  if (!(dfs >> fsname >> blocks >> used >> avail)) return fail("measuring {}: `df` said {}", name, df);
  DiskMeasure m;
  // Both tools were asked for units of 1024 bytes.
  m.total = blocks * 1024;
  m.free = avail * 1024;
  std::istringstream dus(du);
  uint64_t work = 0;
  if (dus >> work) m.work = work * 1024;
  return m;
}

// Counts the cores this process may run on, not those fitted: 4 when it is pinned to 4 of 16. A
// failed call gives 1.
uint64_t cores_here() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// A missing, unreadable or malformed file, or one whose top level is not an object, reads as an
// empty object, so callers can index the result directly.
nlohmann::json read_setup(const fs::path& home) {
  auto text = base::read_file_if_exists(home / "setup.json");
  if (!text || !*text) return nlohmann::json::object();
  nlohmann::json j = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace detail_disk_setup

using namespace detail_disk_setup;

// The integer division does the rounding down: 1,999,999,999 bytes become 19 tenths, so 1.9.
double gb_down(uint64_t bytes) { return static_cast<double>(bytes / 100000000) / 10.0; }

// With 1000 GB in total, 400 free, 100 held by the install and a pause at 90, 600 are used, 500 of
// them by others; the ceiling is 900, so 400 are proposed. The comparisons before each subtraction
// keep the unsigned values from wrapping.
uint64_t proposed_disk_bytes(const DiskMeasure& m, uint8_t disk_pause) {
  const uint64_t held = m.work + m.builds + m.deps + m.tools;
  const uint64_t used = m.total > m.free ? m.total - m.free : 0;
  const uint64_t others = used > held ? used - held : 0;
  const uint64_t pause = std::min<uint64_t>(disk_pause, 100);
  // Dividing first keeps a huge total from overflowing, and the second term restores what that
  // division drops: 250 at 90 gives 180 + 45 = 225.
  const uint64_t ceiling = m.total / 100 * pause + m.total % 100 * pause / 100;
  return ceiling > others ? ceiling - others : 0;
}

Result<DiskMeasure> measure_backend_disk(std::string_view name, const config::Backend& backend) {
  if (backend.kind == config::Kind::local) return measure_here(backend);
  return measure_over_ssh(name, backend);
}

Result<nlohmann::json> run_disk_setup(const std::filesystem::path& home, uint64_t now) {
  nlohmann::json setup = read_setup(home);
  // Starts from the recorded budgets, so a backend that cannot be measured this time keeps its
  // earlier one.
  nlohmann::json disks = setup.contains("disks") && setup["disks"].is_object() ? setup["disks"] : nlohmann::json::object();
  HX_ASSIGN(exec::BackendMap backends, exec::read_backends_yaml(home));
  nlohmann::json views = nlohmann::json::array();
  for (const auto& [name, backend] : backends) {
    if (!backend.enabled || (backend.kind != config::Kind::local && backend.kind != config::Kind::ssh)) continue;
    auto measured = measure_backend_disk(name, backend);
    if (!measured) {
      // One failed backend is reported in its own view and does not stop the others.
      views.push_back({{"backend", name}, {"error", measured.error().to_string()}});
      continue;
    }
    const DiskMeasure& m = *measured;
    const uint64_t held = m.work + m.builds + m.deps + m.tools;
    const uint64_t used = m.total > m.free ? m.total - m.free : 0;
    const double proposed = gb_down(proposed_disk_bytes(m, backend.disk_pause));
    nlohmann::json view = {{"backend", name},
                           {"total_gb", gb_down(m.total)},
                           {"free_gb", gb_down(m.free)},
                           {"work_gb", gb_down(m.work)},
                           {"builds_gb", gb_down(m.builds)},
                           {"deps_gb", gb_down(m.deps)},
                           {"tools_gb", gb_down(m.tools)},
                           {"others_gb", gb_down(used > held ? used - held : 0)},
                           {"disk_pause", backend.disk_pause},
                           {"budget_gb", backend.disk_gb > 0 ? nlohmann::json(backend.disk_gb) : nlohmann::json(nullptr)},
                           {"proposed_gb", proposed}};
    // A declared budget wins: the proposal is still shown, but nothing new is recorded for this
    // backend.
    if (backend.disk_gb > 0) {
      view["budget_from"] = "the backends file (kept)";
    } else {
      view["budget_gb"] = proposed;
      view["budget_from"] = "setup (recorded)";
      disks[name] = {{"disk_gb", proposed}, {"at", now}};
    }
    views.push_back(std::move(view));
  }
  nlohmann::json machine = {{"cores", cores_here()}, {"memory_gb", nullptr}, {"at", now}};
  if (auto sample = exec::sample_machine_load(); sample && sample->mem_total > 0)
    machine["memory_gb"] = gb_down(sample->mem_total);
  // Read again because the measuring can take minutes; other keys written meanwhile are kept, and
  // only `disks` and `machine` are replaced.
  nlohmann::json fresh = read_setup(home);
  fresh["disks"] = disks;
  fresh["machine"] = machine;
  HX_TRY(seam::write_file_atomic_mode(home / "setup.json", fresh.dump(2) + "\n", 0644));
  return nlohmann::json{{"backends", views}, {"machine", machine}, {"recorded", true}};
}

}  // namespace halvorix::daemon
