/*
 * Keeps two separate figures per account: a decaying peak call rate stored in
 * `tasks/forge-live.json`, and the calls granted to runs, held in memory for as long as their
 * `ForgeGrantHold` objects live. Each has its own mutex, so file work does not block the grant
 * counters.
 */
#include "daemon/tasks/forge_grants.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_forge_grants {

// Held over the whole read, change and write. The file carries every account, so overlapping
// updates would lose one another's entries.
std::mutex live_file_lock;

std::mutex grants_lock;
std::map<std::string, std::map<std::string, uint64_t>, std::less<>> grants;  // account -> run -> calls

// Missing or damaged content reads as an empty object, which the next write then replaces.
nlohmann::json read_live_file(const std::filesystem::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return nlohmann::json::object();
  nlohmann::json parsed = nlohmann::json::parse(**text, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

// The larger of two rates, a value that is not a number losing to the other.
double larger(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace detail_forge_grants

double note_forge_live_peak(const std::filesystem::path& home, std::string_view account, uint64_t live_calls,
                            uint64_t span_secs, uint64_t now) {
  namespace d = detail_forge_grants;
  const std::filesystem::path path = home / "tasks" / "forge-live.json";
  std::lock_guard hold(d::live_file_lock);
  nlohmann::json live = d::read_live_file(path);
  double decayed = 0;
  if (auto it = live.find(std::string(account)); it != live.end() && it->is_object()) {
    const nlohmann::json& entry = *it;
    const double peak = entry.contains("peak") && entry["peak"].is_number() ? entry["peak"].get<double>() : 0.0;
    const uint64_t at = entry.contains("at") && entry["at"].is_number_unsigned() ? entry["at"].get<uint64_t>() : now;
    // A stored time in the future counts as age zero, which also avoids unsigned wraparound.
    const double age = at < now ? static_cast<double>(now - at) : 0.0;
    // The peak halves every hour: 8 after 7200 seconds is 8 × 2^-2 = 2.
    decayed = peak * std::exp2(-age / 3600.0);
  }
  // A span of 0 is treated as one second to avoid dividing by zero.
  const double current = static_cast<double>(live_calls) / static_cast<double>(std::max<uint64_t>(span_secs, 1));
  double peak = d::larger(current, decayed);
  // Written as a negation so that NaN also becomes 0.
  if (!(peak > 0)) peak = 0;
  live[std::string(account)] = {{"peak", peak}, {"at", now}};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)seam::write_file_atomic(path, live.dump());
  return peak;
}

uint64_t forge_calls_held(std::string_view account) {
  namespace d = detail_forge_grants;
  std::lock_guard hold(d::grants_lock);
  auto it = d::grants.find(account);
  if (it == d::grants.end()) return 0;
  uint64_t sum = 0;
  for (const auto& [run, calls] : it->second) sum += calls;
  return sum;
}

ForgeGrantHold::ForgeGrantHold(std::string account, std::string run, uint64_t calls)
    : account_(std::move(account)), run_(std::move(run)) {
  std::lock_guard hold(detail_forge_grants::grants_lock);
  // Assigns and does not add, so a later hold for the same account and run replaces the figure.
  detail_forge_grants::grants[account_][run_] = calls;
}

ForgeGrantHold::~ForgeGrantHold() {
  namespace d = detail_forge_grants;
  std::lock_guard hold(d::grants_lock);
  auto it = d::grants.find(account_);
  if (it == d::grants.end()) return;
  it->second.erase(run_);
  // Drops accounts without runs so the map does not keep growing.
  if (it->second.empty()) d::grants.erase(it);
}

}  // namespace halvorix::daemon
