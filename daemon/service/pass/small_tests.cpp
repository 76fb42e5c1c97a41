/*
 * Reads the update files of the home and the machine's load figures, and answers small yes-or-no
 * questions for the passes. Load goes from read_load_sample through the copy sample_load keeps
 * into under_pressure or memory_pressed, which judge the sample they are given and read nothing
 * themselves. A figure that cannot be read counts as no pressure, not as an error. The kept sample
 * (behind a mutex) and the CPU threshold (an atomic) are shared by the whole process; the memories
 * passed in by reference are not locked here.
 */
#include "daemon/service/pass/small_tests.hpp"

#include "forge/forge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_small_tests {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file gives an empty text, not none: inserting an empty buffer sets only the fail bit
  // of `ss`, which is not asked.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<nlohmann::json> json_of(std::string_view text) {
  auto v = base::json_value_from_str(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Only an unsigned integer counts: a negative, fractional or text `at` gives 0, so swap_history
// sorts the entry last.
uint64_t at_of(const nlohmann::json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("at");
  if (it == entry.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// The reference points into `entry` or at the shared null, so `entry` must outlive it. Two missing
// members compare equal.
const nlohmann::json& member_or_null(const nlohmann::json& entry, const char* key) {
  static const nlohmann::json null_value;
  if (!entry.is_object()) return null_value;
  auto it = entry.find(key);
  return it == entry.end() ? null_value : *it;
}

// "some avg10=<v> ..." of a pressure file.
std::optional<double> some_avg10(std::string_view text) {
  for (std::string_view line : core::output_lines(text, true)) {
    if (!line.starts_with("some ")) continue;
    const size_t at = line.find("avg10=");
    if (at == std::string_view::npos) return std::nullopt;
    // For "some avg10=12.34 avg60=8.00", `at` is 5, the rest starts at 11, and the cut at the
    // first space leaves "12.34".
    std::string_view rest = line.substr(at + 6);
    rest = rest.substr(0, rest.find(' '));
    return core::read_real(rest);
  }
  return std::nullopt;
}

std::atomic<double>& threshold_slot() {
  static std::atomic<double> slot{70.0};
  return slot;
}

}  // namespace detail_small_tests

bool note_if_changed(ArrivalsSeen& memory, std::string_view repo, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return false;
  auto it = memory.find(std::string(repo));
  // A repo not yet remembered counts as changed even with an empty list, since only a stored entry
  // can match.
  if (it != memory.end() && it->second == *texts) return false;
  memory[std::string(repo)] = *texts;
  return true;
}

std::vector<nlohmann::json> swap_log_lines(const std::filesystem::path& home) {
  using namespace detail_small_tests;
  if (auto text = read_text_file(home / "swaps.ndjson")) return base::jsonl_values(*text);
  return {};
}

std::vector<nlohmann::json> swap_history(const std::filesystem::path& home) {
  using namespace detail_small_tests;
  std::vector<nlohmann::json> entries = swap_log_lines(home);
  if (auto text = read_text_file(home / "update.json")) {
    if (auto update = json_of(*text)) {
      const auto& at = member_or_null(*update, "at");
      const auto& to = member_or_null(*update, "to");
      // `at` and `to` point into `update`, so this comparison has to be done before the entry is
      // moved into the list.
      const bool listed = std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& e) {
        return member_or_null(e, "at") == at && member_or_null(e, "to") == to;
      });
      if (!listed) entries.push_back(std::move(*update));
    }
  }
  // Entries with an equal `at` keep their order, the one from update.json last: 5, 9, 5 becomes 9
  // and then both 5s as they stood.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return at_of(a) > at_of(b); });
  return entries;
}

namespace detail_small_tests {

// What the machine's figures gave within the last quarter second: the
// kernel renews its load and pressure averages every few seconds, so a
// fan-out that asks after every item reads them at most four times a second.
constexpr auto kLoadSampleKept = std::chrono::milliseconds(250);

struct KeptLoadSample {
  std::mutex mu;
  // Set with an empty `sample` after a reading that gave nothing, so a failed reading is kept for
  // the quarter second too.
  std::optional<std::chrono::steady_clock::time_point> at;
  std::optional<LoadSample> sample;
};

KeptLoadSample& kept_load_sample() {
  // Never deleted, so a thread that still asks while the process exits does not meet a destroyed
  // mutex.
  static auto* kept = new KeptLoadSample;
  return *kept;
}

std::optional<LoadSample> read_load_sample();

}  // namespace detail_small_tests

std::optional<LoadSample> sample_load() {
  auto& kept = detail_small_tests::kept_load_sample();
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is let go before the files are read, so a slow read holds nobody up; threads that
    // find the sample expired together each read, and the last to finish sets what is kept.
    std::lock_guard lock(kept.mu);
    if (kept.at && now - *kept.at < detail_small_tests::kLoadSampleKept) return kept.sample;
  }
  std::optional<LoadSample> sample = detail_small_tests::read_load_sample();
  std::lock_guard lock(kept.mu);
  kept.at = now;
  kept.sample = sample;
  return sample;
}

std::optional<LoadSample> detail_small_tests::read_load_sample() {
  const MachineLoad load = sample_machine_load();
  LoadSample s;
  s.cpu_pressure = load.cpu_pressure;
  if (auto text = detail_small_tests::read_text_file("/proc/pressure/memory"))
    s.memory_pressure = detail_small_tests::some_avg10(*text);
  s.mem_total = load.mem_total_kb.value_or(0);
  s.mem_available = load.mem_available_kb.value_or(0);
  // The load average is only tested here and not carried over: a sample may exist with no figure
  // that can show pressure.
  if (!load.load && !s.cpu_pressure && !s.memory_pressure && s.mem_total == 0 && s.mem_available == 0)
    return std::nullopt;
  return s;
}

double cpu_pressure_threshold() { return detail_small_tests::threshold_slot().load(); }

void set_cpu_pressure_threshold(double threshold) {
  detail_small_tests::threshold_slot().store(std::max(threshold, 1.0));
}

bool memory_pressed(const LoadSample& s) {
  if (s.memory_pressure && *s.memory_pressure > 10.0) return true;
  // With 16000000 kB in total, 1500000 available is pressed, being under 1600000. An available
  // figure of 0 is taken as unread, not as memory used up.
  return s.mem_total != 0 && s.mem_available != 0 &&
         static_cast<double>(s.mem_total) * 0.1 > static_cast<double>(s.mem_available);
}

bool under_pressure(const std::optional<LoadSample>& sample, double cpu_threshold) {
  if (!sample) return false;
  if (sample->cpu_pressure && *sample->cpu_pressure > cpu_threshold) return true;
  return memory_pressed(*sample);
}

bool machine_under_pressure() { return under_pressure(sample_load(), cpu_pressure_threshold()); }

bool forge_work_pressure(forge::Forge& forge, const std::function<bool()>& memory_now) {
  // The counting client in step_memo.cpp passes both questions on without counting them, so asking
  // here does not cost a step its memo.
  if (forge.cooldown_left() || forge.pace_factor() > 1.0) return true;
  if (memory_now) return memory_now();
  const std::optional<LoadSample> sample = sample_load();
  return sample && memory_pressed(*sample);
}

bool all_have_recorded_durations(const seam::TenantStore& store, const std::set<std::string>& keys) {
  for (const std::string& key : keys)
    if (!store::median_recent_duration(store, key)) return false;
  return true;
}

std::vector<forge::ForgeChange> same_target_candidates(const forge::ForgeChange& change,
                                                       std::vector<forge::ForgeChange> list,
                                                       std::map<uint64_t, bool>& memo,
                                                       const std::function<bool(uint64_t)>& fill,
                                                       const std::function<bool(std::string_view, std::string_view)>& related) {
  std::vector<forge::ForgeChange> kept;
  for (auto& c : list) {
    if (c.number == change.number) continue;
    if (c.base != change.base) continue;
    if (c.head_sha.empty() || c.head_sha == change.head_sha) continue;
    if (c.draft) continue;
    // The cheap tests come first, so `fill` runs only for changes that passed them, and `related`
    // only for those whose flag is false. The memo is the caller's: a flag filled here holds for
    // later calls with the same memo.
    auto it = memo.find(c.number);
    if (it == memo.end()) it = memo.emplace(c.number, fill(c.number)).first;
    if (it->second) continue;
    if (!related(c.head_sha, change.head_sha)) continue;
    kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace halvorix::daemon
