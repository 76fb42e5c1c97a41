/*
 * Judges how loaded this machine is and records which files a change touches. The load goes in two
 * steps, a sample read from /proc and a test of that sample, so the test can be run on given
 * values. The touch record runs a git diff in the repo's mirror and hands the result to the
 * service as a fact.
 */
#include "daemon/service/job_result.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/backends.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/mirror.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

// Own compute keeps its bare name, one key across tenants; any other backend gets the tenant in
// front, so equal names of two tenants stay apart.
std::string backend_trip_key(const TenantService& service, std::string_view backend) {
  if (is_own_compute_name(backend)) return std::string(backend);
  return fmt::format("{}/{}", service.tenant, backend);
}

Result<nlohmann::json> job_result_callback(const JobRow& job, const Repo& repo, TenantService& service) {
  auto usable = usable_backends(service, repo);
  (void)usable;
  return fail("{} job {}: judging a finished check job is not in this build yet", repo.repo, job.number);
}

namespace detail_job_result {

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream skips the padding and stops at the unit: "MemTotal:   16000 kB" gives 16000.
std::optional<uint64_t> meminfo_kb(const std::string& text, std::string_view key) {
  const size_t at = text.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(text.substr(at + key.size() + 1));
  uint64_t kb = 0;
  if (!(line >> kb)) return std::nullopt;
  return kb;
}

}  // namespace detail_job_result

// A file or value that cannot be read leaves its field empty; the others are still filled.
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
      // 11 is the length of "some avg10=", so "some avg10=2.50 avg60=..." gives 2.5.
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

// One reading over its limit is enough, and an empty one never counts as busy. With 16000 kB in
// total, memory counts from below 1600 kB available.
bool machine_load_is_busy(const MachineLoad& s, double load_limit) {
  if (s.load && *s.load > load_limit) return true;
  if (s.cpu_pressure && *s.cpu_pressure > 10) return true;
  if (s.mem_total_kb && s.mem_available_kb &&
      static_cast<double>(*s.mem_total_kb) * 0.1 > static_cast<double>(*s.mem_available_kb))
    return true;
  return false;
}

bool machine_is_busy() {
  // hardware_concurrency may give 0 when the count is unknown; the limit is then 1.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  return machine_load_is_busy(sample_machine_load(), static_cast<double>(cpus));
}

void note_touch_fact(TenantService& service, const Repo& repo, std::string_view to, std::string_view head,
                     std::string_view base) {
  if (head.empty() || base.empty()) return;
  if (!is_safe_ref_name(head) || !is_safe_ref_name(base)) return;
  const auto mirror = repo_mirror_path(service, repo.repo);
  // Three dots compare head with its merge base, so later commits on base do not show as touched.
  // Without --no-renames, a rename under -z would spread its two paths over extra NUL fields and
  // break the split below.
  auto numstat = zazo::hardened_git_text(mirror, {"-c", "core.quotePath=false", "diff", "--no-renames", "-z",
                                                  "--numstat", fmt::format("{}...{}", base, head), "--"});
  if (!numstat) return;
  // "<added>\t<deleted>\t<path>\0" per file; binary files give "-".
  nlohmann::json files = nlohmann::json::array();
  std::string_view rest = *numstat;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    const size_t t1 = entry.find('\t');
    // Only the first two tabs split the entry, so a path may hold tabs itself.
    const size_t t2 = t1 == std::string_view::npos ? t1 : entry.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    files.push_back({{"path", std::string(entry.substr(t2 + 1))},
                     {"added", std::string(entry.substr(0, t1))},
                     {"deleted", std::string(entry.substr(t1 + 1, t2 - t1 - 1))}});
  }
  const uint64_t now = core::now_unix_secs();
  core::Fact fact = core::new_fact("touch", now);
  // The id leaves out the time: the same repo, head and base give the same id again.
  fact.id = fmt::format("touch:{}:{}:{}", repo.repo, head, base);
  fact = core::fact_with_repo(std::move(fact), repo.repo);
  fact = core::fact_with_change(std::move(fact), head);
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), nlohmann::json{{"files", files}, {"base", base}, {"to", to}});
  service_note_fact(service, std::move(fact));
}

}  // namespace halvorix::daemon
