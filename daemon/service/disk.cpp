/*
 * Holds two separate helpers for operator views and cleanup. The first path runs from the backends
 * in force through their last disk footprint to a `DiskReading` and then to JSON with sizes in
 * gigabytes. Measuring is started in the background and not waited for, so a report shows the last
 * finished reading. The second walks folders to a limited depth and gathers the texts of `mark`
 * files into a set.
 */
#include "daemon/service/disk.hpp"

#include <cmath>
#include <system_error>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "config/backend.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::daemon {

namespace fs = std::filesystem;

// Several fields change name on the way: `other` becomes `work`, `avail` `free`, `cap` `budget`,
// `job_size` `need` and `freed` `pruned`.
DiskReading disk_reading_of(const exec::DiskFootprint& fp) {
  DiskReading r;
  r.work = fp.other;
  r.builds = fp.builds;
  r.deps = fp.deps;
  r.tools = fp.tools;
  r.free = fp.avail;
  r.total = fp.total;
  r.budget = fp.cap;
  r.need = fp.job_size;
  r.pruned = fp.freed;
  r.prunes = fp.prunes;
  r.at = fp.at;
  r.last_pruned = fp.last_pruned;
  return r;
}

// 1,250,000,000 bytes are 12 tenths with 50,000,000 left over, which rounds up to 13 and gives
// 1.3; one byte less gives 1.2. Comparing the remainder, instead of adding half before dividing,
// cannot overflow near the largest count.
double disk_gb(uint64_t bytes) {
  // Tenths of a gigabyte in whole numbers first: no rounding of a double
  // that cannot hold the byte count exactly.
  const uint64_t tenths = bytes / 100'000'000 + (bytes % 100'000'000 >= 50'000'000 ? 1 : 0);
  return double(tenths) / 10.0;
}

nlohmann::json disk_use_view(std::string_view backend, const std::optional<DiskReading>& reading) {
  if (!reading)
    return nlohmann::json{{"backend", backend}, {"measured", false}, {"why", "the first reading is being taken"}};
  const DiskReading& r = *reading;
  // Sums stop at the largest value instead of wrapping round to a small one.
  auto sum = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const uint64_t ours = sum(sum(r.work, r.builds), sum(r.deps, r.tools));
  // The sizes are unsigned, so both subtractions are guarded and give 0 where they would wrap.
  // With total 100, free 40 and ours 25, used is 60 and others 35; with ours 70, others is 0.
  const uint64_t used = r.free > r.total ? 0 : r.total - r.free;
  const uint64_t others = ours > used ? 0 : used - ours;
  // Sizes are rounded one by one, so the parts need not add up to `ours_gb`: four parts of
  // 40,000,000 bytes show as 0.0 each, their sum as 0.2.
  return nlohmann::json{{"backend", backend},
                        {"measured", true},
                        {"at", r.at},
                        {"ours_gb", disk_gb(ours)},
                        {"work_gb", disk_gb(r.work)},
                        {"builds_gb", disk_gb(r.builds)},
                        {"deps_gb", disk_gb(r.deps)},
                        {"tools_gb", disk_gb(r.tools)},
                        {"free_gb", disk_gb(r.free)},
                        {"others_gb", disk_gb(others)},
                        {"total_gb", disk_gb(r.total)},
                        {"budget_gb", r.budget == 0 ? nlohmann::json(nullptr) : nlohmann::json(disk_gb(r.budget))},
                        {"need_gb", disk_gb(r.need)},
                        {"pruned_gb", disk_gb(r.pruned)},
                        {"prunes", r.prunes},
                        {"last_pruned", r.last_pruned ? nlohmann::json(*r.last_pruned) : nlohmann::json(nullptr)}};
}

nlohmann::json disk_use_report(TenantService& service) {
  nlohmann::json out = nlohmann::json::array();
  auto in_force = effective_backends(service);
  if (!in_force) return out;
  // In force is a map by name: already in byte order of the names.
  for (const auto& [name, b] : *in_force) {
    const config::Backend& entry = b.backend;
    if (!entry.enabled) continue;
    if (entry.kind != config::Kind::local && entry.kind != config::Kind::ssh) continue;
    (void)exec::start_disk_footprint(name, entry);
    const exec::MachineBackend machine = exec::new_machine_backend(name, entry);
    std::optional<DiskReading> reading;
    // Until a backend's first measurement has finished there is no footprint, and the view then
    // says `measured` false.
    if (auto fp = exec::last_disk_footprint(machine)) reading = disk_reading_of(*fp);
    out.push_back(disk_use_view(name, reading));
  }
  return out;
}

// Depth 0 reads this folder alone. The set keeps one copy of a text found in several files.
void collect_marks(const fs::path& folder, int depth, std::set<std::string>& marks) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    // Has its own error code, so an entry whose kind cannot be read does not end the listing.
    // `is_directory` follows links, and the falling depth also bounds a loop of linked folders.
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      if (depth > 0) collect_marks(it->path(), depth - 1, marks);
      continue;
    }
    if (it->path().filename() != "mark") continue;
    auto text = base::read_file_if_exists(it->path());
    // The first test catches a failed read, the second a file that is not there.
    if (!text || !*text) continue;
    std::string trimmed(base::trim_unicode_space(**text));
    if (!trimmed.empty()) marks.insert(std::move(trimmed));
  }
}

}  // namespace halvorix::daemon
