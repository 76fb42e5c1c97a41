/*
 * Finds the one table that all threads share for a backend configuration, and reads or updates the
 * machines in it. The name, regions and install are joined into a key, which indexes a
 * process-wide map of tables and, hashed, names the facts file. Two locks are involved: the
 * registry's guards only the map, while each table's own guards its contents. Functions given a
 * mutable table take its lock themselves, so they must not be called with it held. Those given a
 * const table, a bare map or a single machine leave locking to the caller.
 */
#include "exec/adapters/ec2_machines.hpp"

#include "exec/list_builders.hpp"

#include "exec/adapters/ec2_facts_file.hpp"
#include "base/text.hpp"
#include "base/text_hash.hpp"

#include <limits>

#include <fmt/format.h>

#include "config/ec2_queries.hpp"
#include "exec/adapters/ec2_pricing.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

namespace detail_ec2_machines {

// A set variable's value; an empty one counts as unset.
std::optional<std::string> env_nonempty(const char* name) {
  std::optional<std::string> v = base::env_text(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The regions the settings name (an empty region text names none).
std::vector<std::string> named_regions(const config::Settings& s) {
  std::vector<std::string> out = config::ec2_regions(s).value_or(std::vector<std::string>{});
  std::erase(out, std::string());
  return out;
}

std::string regions_text(const config::Settings& s) {
  const std::vector<std::string> r = named_regions(s);
  if (r.empty()) return "any";
  return fmt::format("{}", fmt::join(r, ","));
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MachineTable>> tables;
};

Registry& registry() {
  // Never deleted, so threads still running at process exit cannot meet a destroyed mutex or map.
  // The initialization of a function-local static is thread-safe.
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace detail_ec2_machines

namespace detail_ec2_machines {

// Each entry is a pointer to an optional member, so one loop can test whichever fields the caller
// picks. A field holding an empty text still counts as present, and an empty `lacking` list rules
// nothing out.
bool lacks_all(const Ec2Machine& m, const std::vector<MachineText>& lacking) {
  for (MachineText t : lacking)
    if ((m.*t).has_value()) return false;
  return true;
}

}  // namespace detail_ec2_machines

// The result points into `machines`, so it is usable only while those entries exist; for a table's
// map, keep the table's lock until done with the pointers.
std::vector<const Ec2Machine*> state_one_machines(const std::map<std::string, Ec2Machine>& machines, MachineText held,
                                                  const std::vector<MachineText>& lacking) {
  std::vector<const Ec2Machine*> out;
  for (const auto& [id, m] : machines)
    if (m.state == 1 && (m.*held).has_value() && detail_ec2_machines::lacks_all(m, lacking)) keep_element(out, &m);
  return out;
}

std::vector<const Ec2Machine*> early_state_machines(const std::map<std::string, Ec2Machine>& machines,
                                                    const std::vector<MachineText>& lacking) {
  std::vector<const Ec2Machine*> out;
  for (const auto& [id, m] : machines)
    if ((m.state == 0 || m.state == 1) && detail_ec2_machines::lacks_all(m, lacking)) keep_element(out, &m);
  return out;
}

bool machine_available(const Ec2Machine& m) {
  return (m.state == 0 || m.state == 1) && !m.holder && !m.notice && !m.loss;
}

bool machine_warm(const Ec2Machine& m) { return machine_available(m) && m.state == 1 && m.address.has_value(); }

fs::path machines_dir() {
  using detail_ec2_machines::env_nonempty;
  if (auto home = env_nonempty("HALVORIX_HOME")) return fs::path(*home) / "machines";
  if (auto state = env_nonempty("XDG_STATE_HOME")) return fs::path(*state) / "halvorix" / "machines";
  if (auto home = base::env_text("HOME")) return fs::path(*home) / ".local" / "state" / "halvorix" / "machines";
  const fs::path tmp = env_nonempty("TMPDIR").value_or("/tmp");
  return tmp / "halvorix" / "machines";
}

std::string install_id(const config::Settings& s, const fs::path& dir) {
  if (s.tag && !s.tag->empty()) return *s.tag;
  // The hash is zero-padded to a fixed width: 0x2a would give "i000000000000002a". Without a tag,
  // moving the state folder changes the install's name, and with it the table key and facts file.
  return fmt::format("i{:016x}", base::fnv1a64(dir.string()));
}

std::string machine_table_key(std::string_view name, const config::Settings& s, std::string_view install) {
  // For example, name "build", regions us-east-1 and us-west-2 and tag "ci" give
  // "build|us-east-1,us-west-2|ci".
  return fmt::format("{}|{}|{}", name, detail_ec2_machines::regions_text(s), install);
}

fs::path facts_file_path(const fs::path& dir, std::string_view key) {
  return dir / fmt::format("ec2-{:016x}.json", base::fnv1a64(key));
}

std::shared_ptr<MachineTable> machine_table(std::string_view name, const config::Backend& b, const fs::path& dir) {
  const config::Settings& s = ec2_settings_of(b);
  const std::string key = machine_table_key(name, s, install_id(s, dir));
  detail_ec2_machines::Registry& r = detail_ec2_machines::registry();
  // Held through the file load below, so two first callers cannot build separate tables for one
  // key, and nobody receives a table before its facts are in.
  std::lock_guard lock(r.mu);
  std::shared_ptr<MachineTable>& t = r.tables[key];
  if (!t) {
    // A new table starts from the facts its file holds, if it reads.
    t = std::make_shared<MachineTable>();
    t->facts_file = facts_file_path(dir, key);
    t->facts = load_fleet_facts(t->facts_file);
    t->loaded = true;
  }
  return t;
}

std::shared_ptr<MachineTable> machine_table(std::string_view name, const config::Backend& b) {
  return machine_table(name, b, machines_dir());
}

void adjust_runs(MachineTable& t, std::string_view id, int64_t delta, uint64_t now) {
  std::lock_guard lock(t.mu);
  auto it = t.machines.find(std::string(id));
  if (it == t.machines.end()) return;
  // Widened to signed 64 bits before adding, so a release at 0 runs gives -1, which is then held
  // at 0 instead of wrapping to 4294967295.
  const int64_t runs = static_cast<int64_t>(it->second.runs) + delta;
  constexpr int64_t kMost = std::numeric_limits<uint32_t>::max();
  it->second.runs = static_cast<uint32_t>(runs < 0 ? 0 : runs > kMost ? kMost : runs);
  it->second.last_used = now;
}

void mark_notice(MachineTable& t, std::string_view id, std::string_view text) {
  std::lock_guard lock(t.mu);
  auto it = t.machines.find(std::string(id));
  // The first notice stays; later texts are dropped. From then on machine_available rejects the
  // machine.
  if (it != t.machines.end() && !it->second.notice) it->second.notice = std::string(text);
}

size_t held_count(MachineTable& t) {
  std::lock_guard lock(t.mu);
  size_t n = 0;
  for (const auto& [id, m] : t.machines)
    if (m.holder) ++n;
  return n;
}

std::vector<std::string> regions_to_list(const config::Backend& b, MachineTable& t) {
  if (std::vector<std::string> r = detail_ec2_machines::named_regions(ec2_settings_of(b)); !r.empty()) return r;
  std::lock_guard lock(t.mu);
  // The copy is made before the lock is released, so the caller's list is unaffected by later
  // changes to the table.
  return t.regions;
}

uint32_t family_count(const MachineTable& t, std::string_view region, bool spot,
                      const std::optional<std::string>& family) {
  uint32_t n = 0;
  for (const auto& [id, m] : t.machines) {
    if (m.loss || m.region != region || m.spot != spot) continue;
    const auto q = quota_of(m.instance_type, spot);
    const std::optional<std::string> code = q ? std::optional<std::string>(q->first) : std::nullopt;
    // Comparing optionals lets an empty `family` match exactly the types for which quota_of finds
    // nothing.
    if (code == family) ++n;
  }
  return n;
}

CapacityView capacity_view(std::string_view name, const config::Backend& b, uint64_t now) {
  // The registry lock is already released when this returns, so here the two locks are never held
  // together.
  std::shared_ptr<MachineTable> t = machine_table(name, b);
  std::lock_guard lock(t->mu);
  return fleet_capacity(ec2_settings_of(b), t->regions, backend_instance_types(b, t->facts), t->facts, b.capacity,
                        now);
}

}  // namespace halvorix::exec
