/*
 * Takes back slots held too long and sweeps machines by script. `stale_slots` lists candidates
 * from the run tables and `give_back_slot` removes one, testing its age again because the locks
 * are dropped between the two calls. The sweeps return just the output lines that tell of
 * something reaped or a failed cleanup.
 */
#include "exec/machine_reaping.hpp"

#include "core/text_helpers.hpp"
#include "exec/job_marks.hpp"
#include "exec/machine_script.hpp"

namespace halvorix::exec {

namespace detail_machine_reaping {

std::vector<std::string> reaped_lines(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(output, true))
    if (line.starts_with("reaped ") || line.starts_with("halvorix-cleanup-failed")) out.emplace_back(line);
  return out;
}

// Strictly older: with an age of 600 s, a slot started exactly 600 s ago is kept.
bool older_than(SteadyTime at, std::chrono::seconds age) { return std::chrono::steady_clock::now() - at > age; }

}  // namespace detail_machine_reaping

std::vector<SlotKey> stale_slots(const std::set<std::string>& running, std::chrono::seconds age) {
  auto& t = machine_tables();
  std::vector<SlotKey> out;
  auto runs = t.runs.lock();
  auto started = t.slot_started.lock();
  for (const auto& [key, dirs] : *runs)
    for (const std::string& dir : dirs) {
      auto it = started->find(SlotKey{key, dir});
      // A slot without a start time is not listed. `running` is matched by directory alone, so a
      // running directory spares the same path on every machine.
      if (it == started->end() || !detail_machine_reaping::older_than(it->second, age) || running.contains(dir))
        continue;
      out.emplace_back(key, dir);
    }
  return out;
}

void forget_slot_needs(std::string_view key, std::string_view dir) {
  auto& t = machine_tables();
  const SlotKey slot{std::string(key), std::string(dir)};
  t.slot_disk_need.lock()->erase(slot);
  t.slot_reservation.lock()->erase(slot);
}

bool give_back_slot(std::string_view key, std::string_view dir, std::chrono::seconds age) {
  auto& t = machine_tables();
  const SlotKey slot{std::string(key), std::string(dir)};
  // Held to the end, so nobody reading `runs` sees the slot half given back. The other tables are
  // locked one at a time under it, since those after `slot_started` share one lock level.
  auto runs = t.runs.lock();
  {
    auto started = t.slot_started.lock();
    auto it = started->find(slot);
    if (it == started->end() || !detail_machine_reaping::older_than(it->second, age)) return false;
    started->erase(it);
  }
  if (auto it = runs->find(slot.first); it != runs->end()) {
    std::erase(it->second, slot.second);
    if (it->second.empty()) runs->erase(it);
  }
  t.slot_owner.lock()->erase(slot);
  t.slot_cpu_share.lock()->erase(slot);
  forget_slot_needs(key, dir);
  return true;
}

Result<std::vector<std::string>> sweep_machine(const MachineBackend& m) {
  const LiveMarks live = live_marks();
  HX_ASSIGN(RunResult r, run_script_on_machine(m, sweep_script(live.marks, live.top), 60, seam::new_cancel()));
  return detail_machine_reaping::reaped_lines(r.output);
}

Result<std::vector<std::string>> sweep_machine_for_supervisor(const MachineBackend& m, std::string_view owner,
                                                              const std::set<std::string>& live) {
  HX_ASSIGN(RunResult r, run_script_on_machine(m, supervisor_sweep_script(owner, live), 60, seam::new_cancel()));
  return detail_machine_reaping::reaped_lines(r.output);
}

}  // namespace halvorix::exec
