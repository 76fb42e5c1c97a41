#pragma once
// Small tests of the service's passes: whether a repo's open changes changed
// since the arrivals thread last looked, the update history the host's update
// status shows, whether this machine is under pressure, whether every check
// of a set has durations on record, and which open changes into the same
// target the repo step compares a change with.
//
// (The mirror's origin is kept by `set_mirror_origin`, forge/mirror.hpp; the
// forge client cache's key is `forge_client_key`, forge/forge_clients.hpp.)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "forge/forge_records.hpp"

namespace halvorix::forge {
class Forge;
}
#include "seam/store.hpp"

namespace halvorix::daemon {

// The arrivals thread's memory: repo -> the texts it last saw.
using ArrivalsSeen = std::map<std::string, std::vector<std::string>>;

// No list: not changed, memory untouched. The same list as remembered (same
// texts in the same order): not changed. Otherwise the list is remembered
// and the repo counts as changed.
bool note_if_changed(ArrivalsSeen& memory, std::string_view repo, const std::optional<std::vector<std::string>>& texts);

// Every line of `swaps.ndjson` in the home that reads as one JSON value, in
// the file's order; none when the file is missing or cannot be read.
std::vector<nlohmann::json> swap_log_lines(const std::filesystem::path& home);

// The install's update history, newest first: every line of `swaps.ndjson`
// in the home that reads as JSON, then `update.json` unless an entry has the
// same `at` and `to`; sorted (stably) by `at` descending, a missing or
// non-numeric `at` counting as 0. Never fails.
std::vector<nlohmann::json> swap_history(const std::filesystem::path& home);

// A sample of this machine's load.
struct LoadSample {
  std::optional<double> cpu_pressure;     // "some" avg10 of /proc/pressure/cpu
  std::optional<double> memory_pressure;  // "some" avg10 of /proc/pressure/memory
  uint64_t mem_total = 0;                 // kB, 0 when unread
  uint64_t mem_available = 0;             // kB, 0 when unread
};

// None when nothing could be read. A sample read within the last quarter
// second is given again (the kernel renews these figures every few seconds).
std::optional<LoadSample> sample_load();

// The CPU-pressure threshold of this machine's load meter (never below 1);
// the metering code sets it, 70 until it does.
double cpu_pressure_threshold();
void set_cpu_pressure_threshold(double threshold);

// Memory pressed: the memory pressure above 10, or both memory figures known
// and the available memory under a tenth of the total.
bool memory_pressed(const LoadSample& sample);
// Under pressure: no sample is no pressure; else the CPU pressure above the
// threshold, or memory pressed.
bool under_pressure(const std::optional<LoadSample>& sample, double cpu_threshold);
// The same for this machine now.
bool machine_under_pressure();

// The back-off test of fan-outs that talk to the forge: the forge's budget
// strained (the client holds calls back, or asks to slow down) is pressure
// without a look at the machine; otherwise memory pressed (`memory_now`,
// by default a sample of this machine's memory). Processor load does not
// count: forge work waits on the network, not on the processor.
bool forge_work_pressure(forge::Forge& forge, const std::function<bool()>& memory_now = {});

// Whether every key has a median of recent durations in the store (true for
// an empty set; false at the first key without one).
bool all_have_recorded_durations(const seam::TenantStore& store, const std::set<std::string>& keys);

// The open changes of `list` that the repo step compares `change` with, in
// list order: another number, the same target, a head of their own, not a
// draft, the memo's flag false (filled by `fill` the first time a number is
// asked), and `related(their head, its head)` true.
std::vector<forge::ForgeChange> same_target_candidates(const forge::ForgeChange& change,
                                                       std::vector<forge::ForgeChange> list,
                                                       std::map<uint64_t, bool>& memo,
                                                       const std::function<bool(uint64_t)>& fill,
                                                       const std::function<bool(std::string_view, std::string_view)>& related);

}  // namespace halvorix::daemon
