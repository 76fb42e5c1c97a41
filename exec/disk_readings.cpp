#include "exec/disk_readings.hpp"
#include "exec/this_machine.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <set>
#include <thread>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/machine_script.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tenant_rooms.hpp"

namespace halvorix::exec {

namespace detail_disk_readings {

// Each book is taken alone, after the run tables when inside them.
constexpr bound::LockLevel kBookLevel = 64600;

template <class T>
bound::Guarded<T>& book() {
  static auto* b = new bound::Guarded<T>(kBookLevel);  // lives as long as the process
  return *b;
}
struct FreedBook : std::map<std::string, FreedLine, std::less<>> {};
struct DefaultSizes : std::map<std::string, uint64_t, std::less<>> {};
struct ExpectedRuns : std::map<std::string, uint32_t> {};
struct InFlight : std::set<std::string> {};
struct LastFootprints : std::map<std::string, DiskFootprint> {};

// A line with its one trailing "\n" and then "\r" removed.
std::vector<std::string_view> lines_of(std::string_view text) { return core::output_lines(text, true); }

// The number after "{key} " on a line, when it reads.
std::optional<uint64_t> keyed_kib(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return std::nullopt;
  return read_kib(line.substr(key.size() + 1));
}

}  // namespace detail_disk_readings

std::optional<uint64_t> read_kib(std::string_view text) {
  return read_u64(base::trim_unicode_space(text));
}

uint64_t kib_bytes(uint64_t kib) { return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024; }

std::string disk_size_text(uint64_t bytes) {
  if (bytes < 1'000'000'000) return fmt::format("{} MB", (bytes + 999'999) / 1'000'000);
  return fmt::format("{:.1f} GB", double(bytes) / 1e9);
}

std::optional<DiskFootprint> parse_disk_footprint(std::string_view machine, std::string_view output) {
  using namespace detail_disk_readings;
  const auto lines = lines_of(output);
  std::optional<DiskFootprint> fp;
  for (std::string_view line : lines) {
    if (!line.starts_with("disk ")) continue;
    const auto words = base::unicode_words(line.substr(5));
    if (words.size() < 2) continue;
    const auto total = read_kib(words[0]);
    const auto avail = read_kib(words[1]);
    if (!total || !avail) continue;
    fp.emplace();
    fp->total = kib_bytes(*total);
    fp->avail = kib_bytes(*avail);
    break;
  }
  if (!fp) return std::nullopt;
  fp->machine = std::string(machine);
  auto first = [&](std::string_view key) -> uint64_t {
    for (std::string_view line : lines)
      if (auto n = keyed_kib(line, key)) return kib_bytes(*n);
    return 0;
  };
  const uint64_t all = first("all");
  fp->builds = first("builds");
  fp->deps = first("deps");
  fp->tools = first("tools");
  fp->largest = first("largest");
  const uint64_t parts = fp->builds + fp->deps + fp->tools;
  fp->other = parts > all ? 0 : all - parts;
  return fp;
}

void note_freed(std::string_view machine, std::string_view entry, uint64_t bytes) {
  auto b = detail_disk_readings::book<detail_disk_readings::FreedBook>().lock();
  auto it = b->find(machine);
  if (it == b->end()) it = b->emplace(std::string(machine), FreedLine{}).first;
  it->second.freed += bytes;
  ++it->second.prunes;
  it->second.last = std::string(entry);
}

void note_prune_output(std::string_view machine, std::string_view output) {
  std::optional<std::string> entry;
  for (std::string_view line : detail_disk_readings::lines_of(output)) {
    if (line.size() >= 7 && line.starts_with("pruned ")) {
      entry = std::string(line.substr(7));
    } else if (line.size() >= 6 && line.starts_with("freed ") && entry) {
      note_freed(machine, *entry, kib_bytes(read_kib(line.substr(6)).value_or(0)));
      entry.reset();
    }
  }
}

uint64_t freed_in_output(std::string_view output) {
  uint64_t kib = 0;
  for (std::string_view line : detail_disk_readings::lines_of(output))
    if (auto n = detail_disk_readings::keyed_kib(line, "freed")) kib += *n;
  return kib_bytes(kib);
}

std::optional<FreedLine> freed_line(std::string_view machine) {
  auto b = detail_disk_readings::book<detail_disk_readings::FreedBook>().lock();
  auto it = b->find(machine);
  if (it == b->end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> free_reading(std::string_view output) {
  for (std::string_view line : detail_disk_readings::lines_of(output))
    if (auto n = detail_disk_readings::keyed_kib(line, "free")) return n;
  return std::nullopt;
}

uint64_t default_work_dir_bytes(std::string_view machine_key) {
  auto b = detail_disk_readings::book<detail_disk_readings::DefaultSizes>().lock();
  auto it = b->find(machine_key);
  return it == b->end() ? 0 : it->second;
}

void record_default_work_dir_bytes(std::string_view machine_key, uint64_t bytes) {
  detail_disk_readings::book<detail_disk_readings::DefaultSizes>().lock()->insert_or_assign(std::string(machine_key),
                                                                                             bytes);
}

void machine_footprint_record(std::string_view machine_key, uint64_t bytes) {
  record_default_work_dir_bytes(machine_key, bytes);
}

std::map<std::string, uint32_t> expected_runs_by_repo() {
  return *detail_disk_readings::book<detail_disk_readings::ExpectedRuns>().lock();
}

void set_expected_runs(std::string_view tenant_repo, uint32_t count) {
  auto b = detail_disk_readings::book<detail_disk_readings::ExpectedRuns>().lock();
  if (count == 0) b->erase(std::string(tenant_repo));
  else b->insert_or_assign(std::string(tenant_repo), count);
}

uint64_t disk_cap_bytes(const config::Backend& entry) {
  const double bytes = std::round(entry.disk_gb * 1e9);
  if (!(bytes > 0)) return 0;
  if (bytes >= 1.8e19) return UINT64_MAX / 1024 * 1024;
  return uint64_t(bytes);
}

uint64_t disk_cap_kib(const config::Backend& entry) { return (disk_cap_bytes(entry) + 1023) / 1024; }

std::string disk_footprint_script(const MachineBackend& m) {
  const std::string g = m.slots_in_room() ? "\"$W\"/*" : "\"$W\"/*/*";
  std::string s = fmt::format("W={}\n", shell_quote(m.entry.workdir));
  s += "cd / || exit 97\n";
  s += "mkdir -p \"$W\"\n";
  s += "k() { du -sk \"$@\" 2>/dev/null | awk -v f=1 '{ s += $f } END { print s + 0 }'; }\n";
  s += "echo \"all $(k \"$W\")\"\n";
  s += "echo \"deps $(k \"$W\"/.cache/build)\"\n";
  s += "echo \"tools $(k \"$W\"/.tools)\"\n";
  s += fmt::format(
      "du -sk {0}/target {0}/.git/halvorix-targets/* 2>/dev/null | awk -v f=1 '{{ s += $f }} END {{ print \"builds \" s + 0 }}'\n",
      g);
  s += fmt::format(
      "for d in {}; do case \"$d\" in *.halvorix-*) ;; *) [ -d \"$d\" ] && du -sk \"$d\" 2>/dev/null;; esac; done | awk -v "
      "f=1 '{{ if ($f > m) m = $f }} END {{ print \"largest \" m + 0 }}'\n",
      g);
  s += "df -Pk \"$W\" | awk -v t=2 -v a=4 'NR==2 { print \"disk \" $t \" \" $a }'\n";
  return s;
}

Result<DiskFootprint> measure_disk_footprint(const MachineBackend& m) {
  HX_ASSIGN(RunResult r, run_script_on_machine(m, disk_footprint_script(m), 1800, seam::new_cancel()));
  HX_ASSIGN(DiskFootprint fp, no_disk_reading(m.name, parse_disk_footprint(m.name, r.output), r.output));
  fp.at = static_cast<uint64_t>(std::max<std::time_t>(std::time(nullptr), 0));
  return fp;
}

DiskFootprint footprint_figures(const MachineBackend& m, DiskFootprint fp) {
  fp.cap = disk_cap_bytes(m.entry);
  const std::string key = m.machine_key();
  uint64_t need = default_work_dir_bytes(key);
  {
    auto needs = machine_tables().slot_disk_need.lock();
    for (const auto& [slot, bytes] : *needs)
      if (slot.first == key) need = std::max(need, bytes);
  }
  fp.job_size = std::max(fp.job_size, need);
  if (auto line = freed_line(key)) {
    fp.freed = line->freed;
    fp.prunes = line->prunes;
    fp.last_pruned = line->last;
  }
  return fp;
}

Result<std::vector<DiskFootprint>> machine_disk_footprints(const MachineBackend& m) {
  using namespace detail_disk_readings;
  std::vector<std::pair<std::string, DiskFootprint>> found;
  HX_ASSIGN(DiskFootprint own, measure_disk_footprint(m));
  found.emplace_back(m.machine_key(), footprint_figures(m, std::move(own)));
  const RoomScriptRunner run = [&m](const std::string& script, uint64_t limit) -> Result<RoomScriptRun> {
    HX_ASSIGN(RunResult r, run_script_on_machine(m, script, limit, seam::new_cancel()));
    return RoomScriptRun{r.exited, r.code, r.output};
  };
  for (const MachineBackend& room : list_tenant_rooms(m, run)) {
    auto fp = measure_disk_footprint(room);
    if (!fp) {
      fmt::print(stderr, "disk: {}: another tenant's dir unread: {}\n", room.name, fp.error().to_string());
      continue;
    }
    found.emplace_back(room.machine_key(), footprint_figures(room, std::move(*fp)));
  }
  std::vector<DiskFootprint> out;
  {
    auto last = book<LastFootprints>().lock();
    for (auto& [key, fp] : found) {
      last->insert_or_assign(key, fp);
      out.push_back(std::move(fp));
    }
  }
  return out;
}

std::optional<DiskFootprint> last_disk_footprint(const MachineBackend& m) {
  std::optional<DiskFootprint> fp;
  {
    auto last = detail_disk_readings::book<detail_disk_readings::LastFootprints>().lock();
    auto it = last->find(m.machine_key());
    if (it == last->end()) return std::nullopt;
    fp = it->second;
  }
  return footprint_figures(m, std::move(*fp));
}

bool start_disk_footprint(std::string_view name, const config::Backend& entry) {
  using namespace detail_disk_readings;
  if (entry.kind != config::Kind::local && entry.kind != config::Kind::ssh) return false;
  MachineBackend m = new_machine_backend(name, entry);
  const std::string key = m.machine_key();
  if (!book<InFlight>().lock()->insert(key).second) return false;
  try {
    std::thread([m = std::move(m), key] {
      if (auto fp = machine_disk_footprints(m); !fp)
        fmt::print(stderr, "disk: {}: no footprint: {}\n", m.name, fp.error().to_string());
      book<InFlight>().lock()->erase(key);
    }).detach();
  } catch (const std::system_error&) {
    book<InFlight>().lock()->erase(key);
    return false;
  }
  return true;
}

}  // namespace halvorix::exec
