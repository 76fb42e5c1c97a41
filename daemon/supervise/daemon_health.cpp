/*
 * Decides, one look at a time, whether the daemon is left alone, counted as silent, or killed and
 * started again. check_daemon looks at the process first and at /healthz second, and sends both
 * kinds of failure through restart_daemon. The counters passed in hold the misses in a row and the
 * restarts since the last good answer; a good answer clears both. The count in watchdog.json is
 * separate and keeps growing across good answers. A restart asked for by marker pauses the daemon
 * first and touches neither count.
 */
#include "daemon/supervise/daemon_health.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/http.hpp"
#include "daemon/boot/hang_dump.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/supervise/swap.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_daemon_health {

// The exit code and the signal number may be taken from a wait status only after the matching
// test, hence the order.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// The restarts of the record in watchdog.json, when they read.
uint32_t recorded_restarts(const std::filesystem::path& home) {
  auto text = base::read_file_if_exists(home / "watchdog.json");
  if (!text || !*text) return 0;
  auto record = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (!record.is_object()) return 0;
  auto it = record.find("restarts");
  // A negative, fractional or non-numeric count is read as 0, so the record starts again.
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  // Capped one below the maximum, so that the + 1 in restart_daemon cannot wrap to 0.
  return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX - 1));
}

}  // namespace detail_daemon_health

bool healthz_well(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("ok");
  // An `ok` that is present but not a boolean, such as the text "true", counts as unwell.
  return it == body.end() || (it->is_boolean() && it->get<bool>());
}

std::optional<nlohmann::json> get_healthz(std::string base, const std::optional<std::string>& token) {
  // The time bound keeps a hung daemon from holding up the supervisor's look.
  bound::HttpAgent agent = bound::bounded_http_agent(std::chrono::seconds(5));
  while (base.ends_with('/')) base.pop_back();
  bound::HttpRequest request = bound::http_request(agent, "GET", base + "/healthz");
  // A body may be at most 1 MiB (1 << 20 bytes).
  request.body_cap = 1 << 20;
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  auto answer = bound::bounded_http_request(request);
  if (!answer) return std::nullopt;
  // Parsed without exceptions: a body that is not JSON comes back as discarded and counts as no
  // answer.
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

std::optional<std::string> served_engine_version(const std::string& base) {
  auto body = get_healthz(base, std::nullopt);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("engine");
  if (it == body->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> probe_daemon(const std::filesystem::path& home, const SupervisorSettings& settings) {
  std::optional<std::string> token;
  std::string base = settings.ui_url;
  // The run file's fields each replace their default on their own: without `url` the configured
  // address stays, and without `host` the request carries no token.
  if (auto text = base::read_file_if_exists(run_file_path(home)); text && *text) {
    auto run = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
    if (run.is_object()) {
      if (auto it = run.find("host"); it != run.end() && it->is_string()) token = it->get<std::string>();
      // The daemon's own reach address: the port it really serves.
      if (auto it = run.find("url"); it != run.end() && it->is_string()) base = it->get<std::string>();
    }
  }
  return get_healthz(base, token);
}

std::chrono::milliseconds restart_backoff(const SupervisorSettings& settings, uint32_t n) {
  // n = 0 waits 5 s, n = 1 waits 10 s and n = 3 waits 40 s, unless max_backoff is lower. Holding
  // the exponent at 16 keeps the shift within 64 bits however large n grows.
  const uint64_t factor = uint64_t(1) << std::min<uint32_t>(n, 16);
  const auto doubled = std::chrono::milliseconds(5000) * factor;
  return std::min<std::chrono::milliseconds>(settings.max_backoff, doubled);
}

Status restart_daemon(const SupervisorSettings& settings, SupervisionCounters& counters, DaemonChild& child,
                      const std::string& reason, const std::optional<HangEvidence>& evidence) {
  supervise_say(fmt::format("{}; restarting the daemon", reason));
  if (evidence) supervise_say(fmt::format("{} ({})", evidence->summary, evidence->file.string()));
  // The old process must be gone before the wait and the new start, so that two daemons do not run
  // over one home.
  kill_and_reap(child);
  const uint32_t restarts = detail_daemon_health::recorded_restarts(settings.home) + 1;
  nlohmann::json record = {
      {"at", static_cast<uint64_t>(now_float_secs())},
      {"evidence", evidence ? nlohmann::json{{"file", evidence->file.string()}, {"summary", evidence->summary}}
                            : nlohmann::json(nullptr)},
      {"restarts", restarts},
      {"why", reason}};
  (void)seam::write_file_atomic(settings.home / "watchdog.json", record.dump());
  // The count before this restart sets the wait, so the first restart after a good answer waits
  // the shortest time.
  const uint32_t n = counters.restarts;
  // The new daemon gets the full number of misses again before it is judged hung.
  counters.misses = 0;
  counters.restarts = n + 1;
  // This blocks the calling thread, so no other look happens during the back-off.
  std::this_thread::sleep_for(restart_backoff(settings, n));
  print_leftover_notes(settings.home);
  HX_ASSIGN(child, start_daemon(settings));
  return ok();
}

Status check_daemon(const SupervisorSettings& settings, SupervisionCounters& counters, DaemonChild& child) {
  // A process that ended is restarted at once, without waiting for misses, and there is no hang to
  // gather evidence of.
  if (auto ended = daemon_ended(child))
    return restart_daemon(settings, counters, child,
                          fmt::format("the daemon exited ({})", detail_daemon_health::exit_text(*ended)), std::nullopt);
  auto body = probe_daemon(settings.home, settings);
  if (body && healthz_well(*body)) {
    counters.misses = 0;
    counters.restarts = 0;
    return ok();
  }
  counters.misses += 1;
  // With a limit of 3, the first two silent looks only count and the third restarts.
  if (counters.misses < settings.miss_limit) return ok();
  const std::string reason = fmt::format("the daemon did not answer /healthz for {} looks in a row", counters.misses);
  // The evidence of the hang, taken before the daemon is killed.
  const HangEvidence evidence =
      hang_evidence(settings.home, child.pid, reason, std::chrono::seconds(3), stack_tracer_for(child.pid));
  return restart_daemon(settings, counters, child, reason, evidence);
}

Result<bool> restart_if_asked(const SupervisorSettings& settings, DaemonChild& child) {
  auto text = base::read_file_if_exists(settings.home / "restart");
  // The marker's presence is what asks; an empty file asks too, and its text is only printed.
  if (!text || !*text) return false;
  supervise_say(fmt::format("restarting the daemon, as asked ({})", base::trim_unicode_space(base::utf8_lossy(**text))));
  HX_TRY(pause_daemon(settings, child));
  kill_and_reap(child);
  std::error_code ec;
  // Removed before the new start, so one marker does not ask again at the next look.
  std::filesystem::remove(settings.home / "restart", ec);
  clear_pause_markers(settings.home);
  HX_ASSIGN(child, start_daemon(settings));
  return true;
}

}  // namespace halvorix::daemon
