#pragma once
// Reaping on machines: leases no running check holds any more are given
// back (the markers on the machine age out), and the processes a check left
// behind are swept by their job marks. Called from the runner reaping of
// each pass.

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

// (machine key, slot dir) pairs taken more than `age` ago whose dir no
// running check (`running`) holds.
std::vector<SlotKey> stale_slots(const std::set<std::string>& running, std::chrono::seconds age);
// Gives the slot back when it is still stale; true when it did.
bool give_back_slot(std::string_view key, std::string_view dir, std::chrono::seconds age);
// Drops the slot's recorded disk need and processor reservation.
void forget_slot_needs(std::string_view key, std::string_view dir);

// Sweeps the processes of this process's owner whose marks are not live;
// the lines that say what was reaped.
Result<std::vector<std::string>> sweep_machine(const MachineBackend& machine);
// The same for another owner's processes (the supervisor's sweep).
Result<std::vector<std::string>> sweep_machine_for_supervisor(const MachineBackend& machine, std::string_view owner,
                                                              const std::set<std::string>& live);

}  // namespace halvorix::exec
