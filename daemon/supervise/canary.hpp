#pragma once
// The canary: from outside the daemon, each tenant's API is asked the way a
// tenant's own poller asks it (`halvorix call --tenant <t> moves`, run from
// the installed binary), at most once an hour per tenant; the answer times
// of a week are kept in `run/canary.json`, from which the alarms report
// raises `canary.failed` and `canary.slow` and the `health` op shows it.

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/service/alarm.hpp"

namespace halvorix::daemon {

struct CanaryEntry {
  uint64_t at = 0;
  double secs = 0;
  bool ok = false;
  std::string why;
  double deadline = 0;
  std::vector<double> samples;  // oldest first, at most 168
  friend bool operator==(const CanaryEntry&, const CanaryEntry&) = default;
};

struct CanaryRecord {
  std::map<std::string, CanaryEntry> tenants;
  std::map<std::string, double> slow;
  friend bool operator==(const CanaryRecord&, const CanaryRecord&) = default;
};

// Fewer than 3 samples: 60 s; else the 90th percentile times the factor.
double p90_times(std::vector<double> samples, double factor);
// The record of a whole document: `tenants` required, each tenant's six keys
// too; `slow` empty when absent.
Result<CanaryRecord> canary_record_from_json(std::string_view bytes);
// run/canary.json: missing, unreadable or malformed: the empty record.
CanaryRecord read_canary_record(const std::filesystem::path& home);
std::string canary_record_text(const CanaryRecord& record);
// The keys of `tenants` in run/daemon.json, in key order.
std::vector<std::string> daemon_tenants(const std::filesystem::path& home);

// One probe: its answer's time in seconds, or why it failed.
using CanaryProbe = std::function<std::variant<double, std::string>(const std::string& tenant, double deadline)>;
std::variant<double, std::string> run_canary_call(const std::filesystem::path& executable,
                                                  const std::filesystem::path& home, const std::string& tenant,
                                                  double deadline);
// One sweep over the due tenants; writes run/canary.json.
CanaryRecord run_canary_sweep(const std::filesystem::path& home, const CanaryProbe& probe, uint64_t now);
// Starts the thread "canary" unless a sweep runs in this process.
void start_canary(const std::filesystem::path& home);

std::optional<Alarm> canary_alarms(const std::filesystem::path& home, const std::string& tenant, uint64_t now);
// The `health` op's `canary`: null when the tenant has no entry.
nlohmann::json canary_view(const std::filesystem::path& home, const std::string& tenant);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::CanaryEntry> {
  using T = halvorix::daemon::CanaryEntry;
  static constexpr std::string_view name = "Tenant";
  static constexpr auto keys = KeyList{key("at", &T::at, must),         key("secs", &T::secs, must),
                                       key("ok", &T::ok, must),         key("why", &T::why, must),
                                       key("deadline", &T::deadline, must), key("samples", &T::samples, must)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::CanaryRecord> {
  using T = halvorix::daemon::CanaryRecord;
  static constexpr std::string_view name = "Record";
  static constexpr auto keys = KeyList{key("tenants", &T::tenants, must), key("slow", &T::slow)};
};
