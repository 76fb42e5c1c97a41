#pragma once
// Queue estimates: a waiting move's place in the tenant's wait queue, the
// queue's length, and when its checks should start (from the tenant's recent
// admissions) and its verdict come (from its checks' recorded durations).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct TenantService;
struct LineEstimate;

struct QueueEta {
  bool start_known = false;
  uint64_t start = 0;  // unix seconds, when start_known
  bool verdict_known = false;
  uint64_t verdict_at = 0;
  uint64_t position = 0;  // 1-based
  uint64_t of = 0;
  uint64_t waited = 0;  // seconds it has waited so far
  uint64_t since = 0;   // when it joined the line (0: not known)
  // What the times above are made of: the line's recent starts (how many,
  // the oldest, the newest) and the caller's expected running time.
  uint64_t started = 0;
  uint64_t oldest = 0;
  uint64_t newest = 0;
  double expected_secs = 0;
  bool durations_known = false;
  friend bool operator==(const QueueEta&, const QueueEta&) = default;
};

// None when the move is not queued. `queue_eta` works the times out at the
// service's now; `queue_line` reads no clock and leaves them unset (judging
// keeps what they are made of and works them out when a view is shown).
std::optional<QueueEta> queue_eta(TenantService& service, std::string_view repo, std::string_view move,
                                  bool durations_known, double expected_secs);
std::optional<QueueEta> queue_line(TenantService& service, std::string_view repo, std::string_view move,
                                   bool durations_known, double expected_secs);
// The line's times at `now`.
QueueEta queue_eta_at(QueueEta line, uint64_t now);
// What a line's estimate is made of.
LineEstimate line_of(const QueueEta& eta);
// (every check has a recorded duration, the sum of their medians up to the
// first that has none), over the checks in name order.
std::pair<bool, double> zazo_duration_estimate(TenantService& service, std::string_view repo, std::string_view to,
                                               const std::set<std::string>& checks);
// The wait line of a merged step's release step, when it waits.
std::optional<std::string> merged_step_eta_text(TenantService& service, std::string_view repo, std::string_view step);

// "position {} of {} in line", with ", starts {}" and ", results {}" when
// known ("in under a minute" or "in about {} min"); when its start is not
// known, ", waiting {} min" once it has waited a minute.
std::string queue_position_text(const QueueEta& eta, uint64_t now);

// Whether a recorded event concerns a release: its "version" (or, without
// one, its "to") equals `version` when that is given; otherwise its "commit"
// equals `commit`, and an empty commit matches nothing.
bool event_matches_release(const nlohmann::json& event, const std::optional<std::string>& version,
                           std::string_view commit);

}  // namespace halvorix::daemon
