#include "daemon/service/jobs/queue_eta.hpp"

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/service.hpp"
#include "seam/timing_writes.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::optional<QueueEta> queue_line(TenantService& service, std::string_view repo, std::string_view move,
                                   bool durations_known, double expected_secs) {
  QueueEta eta;
  {
    // A move has one entry at most (admission keeps it so), and the one
    // just placed is most often the last: the queue is looked at from its
    // end.
    auto queue = service.waiting_queue.read();
    if (auto held = round_queue_holds(service, queue.take_number(), queue->size(), repo, move); held && !*held)
      return std::nullopt;
    size_t i = queue->size();
    while (i > 0 && !is_entry_of((*queue)[i - 1], repo, move)) --i;
    if (i == 0) return std::nullopt;
    eta.position = i;
    eta.of = queue->size();
    eta.since = (*queue)[i - 1].since;
  }
  // The rate reads only how many starts are kept, the oldest and the newest.
  {
    auto starts = service.recent_starts.read();
    eta.started = starts->size();
    if (!starts->empty()) {
      eta.oldest = starts->front();
      eta.newest = starts->back();
    }
  }
  eta.expected_secs = expected_secs;
  eta.durations_known = durations_known;
  return eta;
}

LineEstimate line_of(const QueueEta& eta) {
  return LineEstimate{eta.position, eta.of,     eta.since,         eta.started,
                      eta.oldest,   eta.newest, eta.expected_secs, eta.durations_known};
}

QueueEta queue_eta_at(QueueEta line, uint64_t now) {
  const LineTimes t = line_times(line_of(line), now);
  line.start_known = t.start_known;
  line.start = t.start;
  line.verdict_known = t.verdict_known;
  line.verdict_at = t.verdict_at;
  line.waited = t.waited;
  return line;
}

std::optional<QueueEta> queue_eta(TenantService& service, std::string_view repo, std::string_view move,
                                  bool durations_known, double expected_secs) {
  std::optional<QueueEta> line = queue_line(service, repo, move, durations_known, expected_secs);
  if (!line) return std::nullopt;
  return queue_eta_at(*line, service.now_secs());
}

std::pair<bool, double> zazo_duration_estimate(TenantService& service, std::string_view repo, std::string_view to,
                                               const std::set<std::string>& checks) {
  // Every judged or queued move of a round asks this of the same few
  // series: the sum is kept while no timing series is written. Counted
  // before anything is read: a series written meanwhile is read again by
  // the next ask.
  const uint64_t series_writes = seam::timing_series_writes();
  // Each name after its length: no two lists of names join alike.
  std::string names;
  for (const std::string& check : checks) {
    names += std::to_string(check.size());
    names += ':';
    names += check;
  }
  auto key = std::tuple{std::string(repo), std::string(to), std::move(names)};
  {
    auto sums = service.plans.duration_sums.read();
    if (const auto* kept = sums->find(key); kept && kept->series_writes == series_writes)
      return {kept->known, kept->secs};
  }
  const seam::TenantStore store = service.tenant_store();
  PlansState::DurationSum sum;
  sum.series_writes = series_writes;
  sum.known = true;
  for (const std::string& check : checks) {
    const auto median = store::median_recent_duration(store, hashed_run_key(repo, to, check));
    if (!median) {
      sum.known = false;
      break;
    }
    sum.secs += *median;
  }
  service.plans.duration_sums.lock()->assign(key, sum);
  return {sum.known, sum.secs};
}

std::optional<std::string> merged_step_eta_text(TenantService& service, std::string_view repo, std::string_view step) {
  auto eta = queue_eta(service, repo, std::string(kMergedStepPrefix) + std::string(step), false, 0);
  if (!eta) return std::nullopt;
  return queue_position_text(*eta, service.now_secs());
}

std::string queue_position_text(const QueueEta& eta, uint64_t now) {
  std::string text = fmt::format("position {} of {} in line", eta.position, eta.of);
  if (eta.start_known) text += fmt::format(", starts {}", time_left_words(eta.start, now));
  else if (eta.waited >= 60) text += fmt::format(", waiting {} min", eta.waited / 60);
  if (eta.verdict_known) text += fmt::format(", results {}", time_left_words(eta.verdict_at, now));
  return text;
}

bool event_matches_release(const nlohmann::json& event, const std::optional<std::string>& version,
                           std::string_view commit) {
  if (!event.is_object()) return false;
  const nlohmann::json* named = nullptr;
  if (auto v = event.find("version"); v != event.end() && v->is_string()) named = &*v;
  else if (auto to = event.find("to"); to != event.end() && to->is_string()) named = &*to;
  if (version && named && named->get_ref<const std::string&>() == *version) return true;
  if (commit.empty()) return false;
  auto c = event.find("commit");
  return c != event.end() && c->is_string() && c->get_ref<const std::string&>() == commit;
}

}  // namespace halvorix::daemon
