#include "exec/machine_backend.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "exec/clone_delivery.hpp"
#include "exec/disk_prune.hpp"
#include "exec/machine_script.hpp"
#include "exec/shell_quote.hpp"
#include "exec/slot_trace.hpp"

namespace halvorix::exec {

namespace detail_machine_backend {

// Lock levels: `runs` before any other table; the meter (machine_room.cpp)
// sits between it and the slot tables it reads inside.
constexpr bound::LockLevel kRunsLevel = 60000;
constexpr bound::LockLevel kStartedLevel = 63000;
constexpr bound::LockLevel kTableLevel = 64000;

std::string cut_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string replace_slashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '/') out += "__";
    else out += c;
  }
  return out;
}

}  // namespace detail_machine_backend

MachineTables::MachineTables()
    : runs(detail_machine_backend::kRunsLevel),
      billed_until(detail_machine_backend::kTableLevel),
      slot_started(detail_machine_backend::kStartedLevel),
      slot_owner(detail_machine_backend::kTableLevel),
      slot_reservation(detail_machine_backend::kTableLevel),
      slot_cpu_share(detail_machine_backend::kTableLevel),
      slot_disk_need(detail_machine_backend::kTableLevel),
      waiting_tenants(detail_machine_backend::kTableLevel),
      free_disk(detail_machine_backend::kTableLevel),
      dirs_in_use(detail_machine_backend::kTableLevel),
      services_down(detail_machine_backend::kTableLevel),
      services_checking(detail_machine_backend::kTableLevel) {}

bound::WriteEpoch& machine_table_writes() {
  static auto* e = new bound::WriteEpoch;  // lives as long as the process
  return *e;
}

MachineTables& machine_tables() {
  // Made under the tables' own epoch: every write to them counts there.
  static auto* t = [] {
    const bound::WriteEpoch::Building building(machine_table_writes());
    return new MachineTables;
  }();  // lives as long as the process
  return *t;
}

uint64_t now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? uint64_t(s) : 0;
}

void trace_slot(std::string_view what, std::string_view dir) {
  static std::FILE* const out = [] {
    const std::optional<std::string> path = base::env_text("HALVORIX_BENCH_SLOT_LOG");
    return path && !path->empty() ? std::fopen(path->c_str(), "ae") : nullptr;
  }();
  if (!out) return;
  const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One write per line, flushed at once: the bench reads the file after the daemon is killed.
  std::fputs(fmt::format("{} {:.6f} {}\n", what, at, dir).c_str(), out);
  std::fflush(out);
}

std::string new_lease_id() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.{}.{}", ::getpid(), now_secs(), counter.fetch_add(1) + 1);
}

MachineBackend::MachineBackend(std::string name_, config::Backend entry_)
    : entry(std::move(entry_)), name(std::move(name_)) {}

MachineBackend new_machine_backend(std::string_view name, const config::Backend& entry) {
  return MachineBackend(std::string(name), entry);
}

MachineBackend with_remote_shell(MachineBackend m, std::string_view program, std::vector<std::string> options) {
  m.ssh = std::string(program);
  m.ssh_args = std::move(options);
  return m;
}

namespace detail_machine_backend {

// The parts of a machine's key: "{name}|{host}|{work dir}".
std::array<std::string_view, 5> key_parts(std::string_view name, const config::Backend& entry) {
  const std::string_view host = entry.host ? std::string_view(*entry.host) : std::string_view();
  const std::string_view dir = entry.shared_workdir ? std::string_view(*entry.shared_workdir) : entry.workdir;
  return {name, "|", host, "|", dir};
}

// Whether `key` is `machine_key_of(name, entry)`, without making it.
bool is_machine_key(std::string_view key, std::string_view name, const config::Backend& entry) {
  for (const std::string_view part : key_parts(name, entry)) {
    if (!key.starts_with(part)) return false;
    key.remove_prefix(part.size());
  }
  return key.empty();
}

}  // namespace detail_machine_backend

std::string machine_key_of(std::string_view name, const config::Backend& entry) {
  const auto parts = detail_machine_backend::key_parts(name, entry);
  std::string key;
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  key.reserve(size);
  for (const std::string_view part : parts) key.append(part);
  return key;
}

uint32_t machine_run_count_of(std::string_view name, const config::Backend& entry) {
  const std::string key = machine_key_of(name, entry);
  auto runs = machine_tables().runs.read();
  auto it = runs->find(key);
  return it == runs->end() ? 0 : uint32_t(it->second.size());
}

std::string MachineBackend::machine_key() const {
  return machine_key_of(name, entry);
}

std::string MachineBackend::services_key() const {
  return fmt::format("{}|{}", machine_key(), entry.run_as.value_or(""));
}

std::vector<std::string> MachineBackend::machine_runs_of() const {
  auto runs = machine_tables().runs.read();
  auto it = runs->find(machine_key());
  return it == runs->end() ? std::vector<std::string>{} : it->second;
}

uint32_t MachineBackend::machine_run_count() const { return machine_run_count_of(name, entry); }

std::string MachineBackend::held_slot(std::string_view dir) const {
  for (const std::string& d : machine_runs_of())
    if (d == dir) return d;
  return {};
}

// Below the configured work path when the entry was bound to a tenant's own
// room, so a tenant's runs count as its own on every copy of the entry.
std::optional<std::string> MachineBackend::slot_tenant(std::string_view dir) const {
  std::string_view root = entry.workdir;
  if (entry.shared_workdir && entry.shared_workdir->find("{tenant}") == std::string::npos) root = *entry.shared_workdir;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!dir.starts_with(root)) return std::nullopt;
  std::string_view rest = dir.substr(root.size());
  if (!root.empty() && !rest.empty() && rest.front() != '/') return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  const size_t slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

std::string MachineBackend::base_slot_dir(std::string_view tenant, std::string_view job) const {
  const std::string safe = detail_machine_backend::replace_slashes(job);
  if (slots_in_room()) return fmt::format("{}/{}", entry.workdir, safe);
  return fmt::format("{}/{}/{}", entry.workdir, tenant, safe);
}

BackendProfile MachineBackend::profile() const { return backend_profile(name, entry); }

FullEstimate MachineBackend::full_reason(double secs) const {
  FullEstimate e;
  const uint32_t held = machine_run_count();
  if (entry.capacity != 0 && held >= entry.capacity) e.reason = fmt::format("{} full", name);
  const double slowness = std::isnan(entry.slowness) ? 0.01 : std::max(entry.slowness, 0.01);
  e.expected_secs = secs * slowness;
  const double micros = std::round(entry.price_per_min * 1e6);
  const double cost = micros > 0 ? std::ceil(micros * e.expected_secs / 60.0) : 0.0;
  e.cost_low_micros = e.cost_high_micros = cost > 0 ? uint64_t(cost) : 0;
  e.free = !e.reason;
  return e;
}

namespace detail_machine_backend {

// The thread's `RunCountLook`: whether one lives, and the counts it read by
// machine key.
struct CountLook {
  bool on = false;
  std::vector<std::pair<std::string, RunningCount>> seen;
};
CountLook& count_look() {
  thread_local CountLook look;
  return look;
}
bool count_look_on() { return count_look().on; }
void forget_count_look() {
  if (CountLook& look = count_look(); look.on) look.seen.clear();
}

}  // namespace detail_machine_backend

RunCountLook::RunCountLook() {
  auto& look = detail_machine_backend::count_look();
  if (!look.on) look.on = outer_ = true;
}

RunCountLook::~RunCountLook() {
  if (!outer_) return;
  auto& look = detail_machine_backend::count_look();
  look.on = false;
  look.seen.clear();
}

RunningCount MachineBackend::running_count() const {
  auto& look = detail_machine_backend::count_look();
  if (look.on)
    for (const auto& [k, c] : look.seen)
      if (detail_machine_backend::is_machine_key(k, name, entry)) return c;
  std::string key = machine_key();
  RunningCount c;
  {
    auto billed = machine_tables().billed_until.read();
    auto it = billed->find(key);
    c.billed_until = it == billed->end() ? 0 : it->second;
  }
  {
    auto runs = machine_tables().runs.read();
    auto it = runs->find(key);
    c.running = it == runs->end() ? 0 : uint32_t(it->second.size());
  }
  if (look.on) look.seen.emplace_back(std::move(key), c);
  return c;
}

bool MachineBackend::daemon_connects() const { return entry.kind != config::Kind::host; }

void MachineBackend::adopt(const Lease& lease) {
  detail_machine_backend::forget_count_look();
  auto& t = machine_tables();
  const std::string key = machine_key();
  auto runs = t.runs.lock();
  auto& list = (*runs)[key];
  if (std::find(list.begin(), list.end(), lease.dir) == list.end()) {
    list.push_back(lease.dir);
    t.slot_started.lock()->try_emplace(SlotKey{key, lease.dir}, std::chrono::steady_clock::now());
  }
  t.slot_owner.lock()->try_emplace(SlotKey{key, lease.dir}, new_lease_id());
}

// Gives the slot back in the tables (no admission sees it half given back),
// then on the machine drops the dir's lease marker and touches its last
// use, so the disk upkeep knows it is free and how recently it was used. A
// lease given back twice runs the markers once.
void MachineBackend::release(const Lease& lease) {
  detail_machine_backend::forget_count_look();
  auto& t = machine_tables();
  const std::string key = machine_key();
  const SlotKey slot{key, lease.dir};
  {
    auto runs = t.runs.lock();
    bool held = false;
    if (auto it = runs->find(key); it != runs->end()) {
      held = std::find(it->second.begin(), it->second.end(), lease.dir) != it->second.end();
      std::erase(it->second, lease.dir);
      if (it->second.empty()) runs->erase(it);
    }
    t.slot_started.lock()->erase(slot);
    t.slot_owner.lock()->erase(slot);
    t.slot_cpu_share.lock()->erase(slot);
    t.slot_disk_need.lock()->erase(slot);
    t.slot_reservation.lock()->erase(slot);
    if (!held) return;
    if (entry.kind == config::Kind::local) trace_slot("give", lease.dir);
    t.free_disk.lock()->erase(key);
  }
  if (lease.dir.empty()) return;
  const std::string d = shell_quote(lease.dir);
  auto done = run_script_on_machine(*this, fmt::format("rm -f {0}.halvorix-lease && touch {0}.halvorix-used\n", d),
                                    60, seam::new_cancel());
  if (!done) fmt::print(stderr, "disk: {}: the markers of {} were not updated: {}\n", name, lease.dir,
                        done.error().to_string());
}

// Room on the work dir's disk for the job taking `work_dir`: nothing when
// there is room, else the shortage (the job waits while it stands).
Result<std::optional<PruneReport>> MachineBackend::prune_disk(const PruneRequest& req) {
  if (req.work_dir.empty()) return std::nullopt;
  HX_ASSIGN(std::optional<std::string> short_of, prune_machine_disk(*this, req.work_dir));
  if (!short_of) return std::nullopt;
  return std::optional<PruneReport>(PruneReport{{std::move(*short_of)}});
}

// Where the work dir cannot read the daemon's clone, the commits are
// delivered into a clone of its own first.
Result<std::optional<std::string>> MachineBackend::prepare_clone(const RunRequest& place, std::string_view clone,
                                                                 const std::vector<std::string>& commits) {
  return deliver_commits(*this, place, clone, commits);
}

}  // namespace halvorix::exec
