/*
 * Times one command-line call per tenant and turns the history of those times into a deadline, a
 * limit for slowness, and alarms. A sweep reads the stored record and the daemon's tenant list,
 * probes the tenants that are due, and writes the whole record back once at the end. The alarm and
 * view functions read the file afresh on each call, so the file is what joins the sweep's thread
 * to its readers. The flag that keeps two sweeps apart is taken by start_canary, not by
 * run_canary_sweep, and it covers one process.
 */
#include "daemon/supervise/canary.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/boot/threads.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_canary {

using json = nlohmann::json;

// 24 x 7: at one good answer an hour, the samples span a week.
constexpr size_t kMostSamples = 168;
constexpr uint64_t kEverySecs = 3600;
// Twice kEverySecs, so an entry still counts for alarms when the next sweep comes up to an hour
// late.
constexpr uint64_t kAlarmSecs = 7200;

std::atomic<bool>& sweeping() {
  static std::atomic<bool> on{false};
  return on;
}

// The element at index ceil(q x n) - 1 of the sorted samples.
double quantile(std::vector<double> v, double q) {
  // The samples must not be empty: an element is read whatever the size. The vector is a copy, so
  // sorting it leaves the caller's oldest-first order alone.
  std::sort(v.begin(), v.end());
  // With 5 samples and q = 0.9: ceil(4.5) - 1 = 4, the largest; with q = 0.5: ceil(2.5) - 1 = 2,
  // the middle one.
  const double at = std::ceil(q * static_cast<double>(v.size())) - 1;
  return v[static_cast<size_t>(std::max(0.0, at))];
}

// The first line that is not blank, at most 200 characters.
std::string first_line(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trim_unicode_space(text.substr(at, end - at));
    if (!line.empty()) return std::string(base::utf8_prefix(line, 200));
    // When the last line has no newline, end was set to the size, so this steps past it and the
    // loop ends.
    at = end + 1;
  }
  return {};
}

}  // namespace detail_canary

// Times of 1, 2 and 3 s with factor 4 give index 2, so 3 x 4 = 12 s. The 60 s for a short history
// is not multiplied by the factor.
double p90_times(std::vector<double> samples, double factor) {
  if (samples.size() < 3) return 60;
  return detail_canary::quantile(std::move(samples), 0.9) * factor;
}

Result<CanaryRecord> canary_record_from_json(std::string_view bytes) {
  return base::from_json_bytes<CanaryRecord>(bytes);
}

// As a malformed file reads as empty, the next sweep finds every listed tenant due and starts its
// history again.
CanaryRecord read_canary_record(const std::filesystem::path& home) {
  auto text = base::read_file_if_exists(home / "run" / "canary.json");
  if (!text || !*text) return {};
  return canary_record_from_json(**text).value_or(CanaryRecord{});
}

std::string canary_record_text(const CanaryRecord& r) {
  using ojson = nlohmann::ordered_json;
  ojson tenants = ojson::object();
  for (const auto& [tenant, e] : r.tenants)
    tenants[tenant] = ojson{{"at", e.at},          {"secs", e.secs},         {"ok", e.ok},
                            {"why", e.why},        {"deadline", e.deadline}, {"samples", e.samples}};
  ojson slow = ojson::object();
  for (const auto& [tenant, v] : r.slow) slow[tenant] = v;
  return ojson{{"tenants", std::move(tenants)}, {"slow", std::move(slow)}}.dump(2);
}

std::vector<std::string> daemon_tenants(const std::filesystem::path& home) {
  auto text = base::read_file_if_exists(home / "run" / "daemon.json");
  if (!text || !*text) return {};
  // Bytes that do not parse become the discarded value, which is not an object, so they take the
  // same way out as a wrong shape.
  const auto j = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (!j.is_object() || !j.contains("tenants") || !j["tenants"].is_object()) return {};
  std::vector<std::string> out;
  for (const auto& [tenant, _] : j["tenants"].items()) out.push_back(tenant);
  std::sort(out.begin(), out.end());
  return out;
}

std::variant<double, std::string> run_canary_call(const std::filesystem::path& executable,
                                                  const std::filesystem::path& home, const std::string& tenant,
                                                  double deadline) {
  using detail_canary::first_line;
  bound::Command c(executable.string(), {"call", "--tenant", tenant, "moves"});
  c.env["HALVORIX_HOME"] = home.string();
  // The deadline may be a fraction of a second, so it goes through a double duration before it is
  // cut to whole nanoseconds.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(deadline));
  const auto started = std::chrono::steady_clock::now();
  auto ran = bound::run_bounded_no_input(c, limit);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!ran) {
    // Any error that comes once the deadline has passed is reported as a missed deadline, whatever
    // type it carries.
    if (ran.error().payload_as<bound::StoppedAtDeadline>() || secs >= deadline)
      return fmt::format("no answer within {:.1f} s", deadline);
    return ran.error().to_string();
  }
  if (!ran->success()) return fmt::format("it exited {}: {}", ran->code(), first_line(ran->err));
  std::string problem;
  // The parser takes the whole of stdout as one document, so a log line before or after the JSON
  // fails the probe. The throwing form is used for its message, which goes into the reason.
  try {
    const nlohmann::json parsed = nlohmann::json::parse(ran->out);
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    problem = e.what();
  }
  if (!problem.empty())
    return fmt::format("its stdout is not JSON alone ({}); it begins `{}`", problem, first_line(ran->out));
  return secs;
}

CanaryRecord run_canary_sweep(const std::filesystem::path& home, const CanaryProbe& probe, uint64_t now) {
  using namespace detail_canary;
  CanaryRecord record = read_canary_record(home);
  const std::vector<std::string> tenants = daemon_tenants(home);
  for (const std::string& tenant : tenants) {
    CanaryEntry before;
    if (auto it = record.tenants.find(tenant); it != record.tenants.end()) before = it->second;
    // A clock set back gives 0 here, not a huge unsigned difference, and the tenant then waits
    // until the clock is an hour past its last run.
    const uint64_t ago = now > before.at ? now - before.at : 0;
    if (before.at != 0 && ago < kEverySecs) continue;
    // Four times the usual slow answer, but at least 1 s: a 90th percentile of 0.1 s would give
    // only 0.4 s.
    const double deadline = std::max(1.0, p90_times(before.samples, 4));
    const auto got = probe(tenant, deadline);
    // Taken from the samples before this run, so a slow answer does not raise the limit it is
    // judged by. A 90th percentile of 0.8 s gives a limit of 1.6 s.
    if (before.samples.size() >= 3) record.slow[tenant] = p90_times(before.samples, 2);
    else record.slow.erase(tenant);
    CanaryEntry e;
    e.at = now;
    e.deadline = deadline;
    // A failed run keeps the earlier samples and adds none, so failures do not shift the
    // percentiles.
    e.samples = before.samples;
    if (const double* secs = std::get_if<double>(&got)) {
      e.ok = true;
      e.secs = *secs;
      e.samples.push_back(*secs);
      if (e.samples.size() > kMostSamples) e.samples.erase(e.samples.begin(), e.samples.end() - kMostSamples);
    } else {
      e.ok = false;
      e.why = std::get<std::string>(got);
      // No answer time exists for a failure, so the deadline stands in its place.
      e.secs = deadline;
    }
    record.tenants[tenant] = std::move(e);
  }
  // Entries of tenants no longer listed go; an empty list therefore leaves no entries.
  std::erase_if(record.tenants, [&](const auto& kv) {
    return std::find(tenants.begin(), tenants.end(), kv.first) == tenants.end();
  });
  (void)seam::write_file_atomic(home / "run" / "canary.json", canary_record_text(record));
  return record;
}

void start_canary(const std::filesystem::path& home) {
  using detail_canary::sweeping;
  // The exchange sets the flag and tells its old value in one step, so of two callers at once only
  // one goes on.
  if (sweeping().exchange(true)) return;
  // The home is captured by value, because the caller's reference may end before the thread does.
  auto spawned = spawn_named_thread("canary", [home] {
    const auto executable = home / "bin" / "current" / "halvorix";
    (void)run_canary_sweep(
        home,
        [&](const std::string& tenant, double deadline) { return run_canary_call(executable, home, tenant, deadline); },
        core::now_unix_secs());
    sweeping() = false;
  });
  // No thread exists to clear the flag, so it is cleared here; otherwise later calls would return
  // at once.
  if (!spawned) sweeping() = false;
}

std::optional<Alarm> canary_alarms(const std::filesystem::path& home, const std::string& tenant, uint64_t now) {
  const CanaryRecord r = read_canary_record(home);
  auto it = r.tenants.find(tenant);
  // An entry of time 1000 counts up to 8200 and is ignored from 8201, a failed one too: old news
  // raises no alarm.
  if (it == r.tenants.end() || it->second.at + detail_canary::kAlarmSecs < now) return std::nullopt;
  const CanaryEntry& e = it->second;
  if (!e.ok)
    return Alarm{"canary.failed", tenant,
                 fmt::format("`halvorix call --tenant {} moves`, run as a tenant's poller runs it: {}", tenant, e.why)};
  // A tenant with fewer than 3 earlier samples has no limit and cannot be called slow. A failure
  // was already reported above, so at most one alarm comes back.
  if (auto slow = r.slow.find(tenant); slow != r.slow.end() && e.secs > slow->second)
    return Alarm{"canary.slow", tenant,
                 fmt::format("`halvorix call --tenant {} moves` took {:.1f} s; it takes up to {:.1f} s here", tenant,
                             e.secs, slow->second)};
  return std::nullopt;
}

nlohmann::json canary_view(const std::filesystem::path& home, const std::string& tenant) {
  const CanaryRecord r = read_canary_record(home);
  auto it = r.tenants.find(tenant);
  if (it == r.tenants.end()) return nullptr;
  const CanaryEntry& e = it->second;
  // `runs` counts the kept samples, which are good answers only. Unlike the alarms, this view
  // shows an entry of any age.
  nlohmann::json out{{"at", e.at},         {"ok", e.ok},
                     {"secs", e.secs},     {"why", e.why},
                     {"deadline", e.deadline}, {"runs", e.samples.size()}};
  // The quantile needs at least one sample, so a tenant that has not yet answered shows null.
  out["p50_secs"] = e.samples.empty() ? nlohmann::json(nullptr) : nlohmann::json(detail_canary::quantile(e.samples, 0.5));
  out["p90_secs"] = e.samples.empty() ? nlohmann::json(nullptr) : nlohmann::json(detail_canary::quantile(e.samples, 0.9));
  auto slow = r.slow.find(tenant);
  out["slow_after"] = slow == r.slow.end() ? nlohmann::json(nullptr) : nlohmann::json(slow->second);
  return out;
}

}  // namespace halvorix::daemon
