// The shared rules of the alarms, and the alarms about the service itself:
// late supersedes, jobs that outlive their cancel, triggered runs, updates
// rolled back or refused, watchdog restarts, a stalled loop, failed and
// recent heals, services down, caught panics, repo errors and slow decisions.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"

namespace halvorix::daemon::alarms {

namespace detail_service_alarms {

// Records about updates, restarts and heals raise an alarm while younger than this; at exactly
// 86400 s they no longer do.
constexpr uint64_t kDaySecs = 86400;
// How long a late supersede stays in the caller's map, and so how long its alarm repeats.
constexpr uint64_t kSupersedeKeepSecs = 3600;

// The object of a home file, or none when the text is missing or not JSON.
std::optional<nlohmann::json> file_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The last argument turns off exceptions: broken text gives a discarded value, tested on the
  // next line, instead of a throw through the alarm report.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A text member, or `absent` when it is missing or not a string.
std::string text_or(const nlohmann::json& object, std::string_view key, std::string_view absent) {
  const nlohmann::json& v = base::json_member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string(absent);
}

// A whole-seconds member; 0 when missing or not a whole number.
uint64_t secs_of(const nlohmann::json& object, std::string_view key) {
  return base::json_u64(base::json_member(object, key));
}

}  // namespace detail_service_alarms

// ---- shared rules -----------------------------------------------------------

uint64_t age_of(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Time of day in UTC from seconds since the epoch, with the date left out: 90061 gives "01:01Z".
std::string clock_time(uint64_t t) { return fmt::format("{:02}:{:02}Z", (t % 86400) / 3600, (t % 3600) / 60); }

std::string short_head(std::string_view head) { return std::string(head.substr(0, 10)); }

// Learns how long something usually takes and allows twice that. Under three samples `few` is
// returned as it is, without the floor from `pass_secs`. Otherwise the limit is double the 90th
// percentile, and at least two passes long, so that a wait of one ordinary pass does not raise an
// alarm. Samples 10, 20 and 30 with a pass of 5 s give 60; with a pass of 60 s the floor lifts
// that to 120.
uint64_t learned_alarm_limit(std::vector<uint64_t> samples, uint64_t few, uint64_t pass_secs) {
  if (samples.size() < 3) return few;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  const auto ceil90 = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n)));
  // Nearest-rank percentile turned into an index: ten samples give rank 9 and index 8, three give
  // rank 3 and index 2, the largest. The clamps keep the index inside the list whatever the
  // rounding does.
  const size_t index = std::min(n - 1, std::max<size_t>(ceil90, 1) - 1);
  const uint64_t p90 = samples[index];
  // Doubling is capped at the largest 64-bit value, since a wrapped product would turn a huge
  // sample into a tiny limit.
  const uint64_t doubled = p90 > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                         : p90 * 2;
  const uint64_t floor = 2 * std::max<uint64_t>(pass_secs, 1);
  return std::max(doubled, floor);
}

// Rounds down to one unit: 59 s reads "0 min", 7199 s "1 h" and 172799 s "1 d".
std::string duration_words(uint64_t secs) {
  if (secs < 3600) return fmt::format("{} min", secs / 60);
  if (secs < 86400) return fmt::format("{} h", secs / 3600);
  return fmt::format("{} d", secs / 86400);
}

// ---- the group ---------------------------------------------------------------

std::vector<Alarm> supersede_alarms(std::map<RepoBranchKey, std::pair<double, uint64_t>>& records, uint64_t now) {
  // Works on the caller's own map: records an hour old or more are removed for good before the
  // rest are reported. A time ahead of `now` counts as age 0 and is kept. Being in the map is
  // enough to raise the alarm; the 5 s in the text is not compared here.
  std::erase_if(records, [&](const auto& kv) {
    return age_of(now, kv.second.second) >= detail_service_alarms::kSupersedeKeepSecs;
  });
  std::vector<Alarm> out;
  for (const auto& [key, record] : records)
    out.push_back({"supersede.latency", fmt::format("{} {}", key.first, key.second),
                   fmt::format("a superseded job died {:.1f} s after the event (limit {} s)", record.first, 5)});
  return out;
}

// Raises one alarm per job that outlived its cancel by more than `grace_secs`; a job exactly at
// the grace is still left alone. The seconds shown are cut to whole ones, and each run adds ":
// check on backend" to the sentence.
std::vector<Alarm> cleanup_failed_alarms(const std::vector<CancelledJob>& jobs, double grace_secs) {
  std::vector<Alarm> out;
  for (const CancelledJob& job : jobs) {
    if (!(job.cancelled_secs > grace_secs)) continue;
    std::string runs;
    for (const auto& [check, backend] : job.runs) runs += fmt::format(": {} on {}", check, backend);
    out.push_back({"cleanup.failed", fmt::format("{} {} job {}", job.repo, job.key, job.number),
                   fmt::format("cancelled {} s ago ({}) and still running{}{}",
                               static_cast<uint64_t>(job.cancelled_secs), job.reason, runs,
                               job.holds ? fmt::format(", holding {}", *job.holds) : std::string())});
  }
  return out;
}

// `scope` is matched against the first half of the key, and the second half becomes the subject.
std::vector<Alarm> event_error_alarms(const EventFailures& failures, std::string_view scope) {
  std::vector<Alarm> out;
  for (const auto& [key, error] : failures)
    if (key.first == scope)
      out.push_back({"event.error", key.second, fmt::format("the events could not be looked at: {}", error)});
  return out;
}

// Selects by the same "placement: " prefix that `wait_reason` looks for, and keeps the prefix in
// the text it returns.
std::vector<PlacementWait> placement_waits(const std::map<RepoBranchKey, std::string>& move_texts) {
  std::vector<PlacementWait> out;
  for (const auto& [key, text] : move_texts)
    if (text.starts_with("placement: ")) out.push_back({key.first, key.second, text});
  return out;
}

std::vector<Alarm> unclean_room_alarms(const std::vector<std::pair<std::string, std::string>>& rooms,
                                       std::string_view tenant) {
  std::vector<Alarm> out;
  for (const auto& [what, why] : rooms) {
    // The character after the tenant's name has to be a slash or a space. For tenant "acme" this
    // accepts "acme/app" and "acme job 7" but refuses "acme2/app", which a bare prefix test would
    // assign to the wrong tenant. A name equal to the tenant alone fails the size test.
    const bool mine = what.size() > tenant.size() && what.starts_with(tenant) &&
                      (what[tenant.size()] == '/' || what[tenant.size()] == ' ');
    if (mine) out.push_back({"cleanup.failed", what, why});
  }
  return out;
}

std::vector<Alarm> log_cut_alarms(const std::vector<std::pair<std::string, uint64_t>>& cuts, std::string_view tenant) {
  std::vector<Alarm> out;
  // The slash is part of the prefix so that a tenant whose name begins another tenant's name does
  // not pick up its logs.
  const std::string prefix = fmt::format("{}/", tenant);
  for (const auto& [name, dropped] : cuts)
    if (name.starts_with(prefix))
      out.push_back({"log.truncated", name,
                     fmt::format("the store volume was short of room, so {} bytes of a run's log were dropped (its "
                                 "head and tail are kept; output written while it was squeezed may be missing); the "
                                 "check's result is unaffected",
                                 dropped)});
  return out;
}

std::vector<Alarm> triggered_run_alarms(const std::vector<EventRun>& runs) {
  std::vector<Alarm> out;
  for (const EventRun& run : runs) {
    std::string name;
    // An errored run is reported whether or not it blocks, a red one if it blocks, and every other
    // state is skipped.
    if (run.state == "error") name = "event.error";
    else if (run.state == "red" && run.blocks) name = "event.blocking";
    else continue;
    // The parenthesised event at the end is read again by `worded` in the members' rules, which
    // shows the detail of such a subject unchanged. With no red checks the detail is empty.
    out.push_back({std::move(name), fmt::format("{} {} ({})", run.repo, run.to, run.event),
                   run.reds.empty() ? std::string() : fmt::format("red: {}", core::joined(run.reds, ", "))});
  }
  return out;
}

// One entry that is not a whole number discards the whole list, so a limit is not learned from
// part of the data. An empty array is valid and gives an empty list; `stale_work_alarms` treats
// that like none at all.
std::optional<std::vector<uint64_t>> stale_work_samples(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  for (const nlohmann::json& n : list) {
    const auto whole = base::json_whole(n);
    if (!whole) return std::nullopt;
    out.push_back(*whole);
  }
  return out;
}

std::vector<Alarm> stale_work_alarms(const std::map<RepoBranchKey, std::pair<uint64_t, std::string>>& stale,
                                     const std::optional<std::vector<uint64_t>>& samples, uint64_t pass_secs,
                                     uint64_t now) {
  // Under three samples (or none readable) the limit is the few-samples one.
  const uint64_t limit = learned_alarm_limit(samples.value_or(std::vector<uint64_t>{}), 120, pass_secs);
  std::vector<Alarm> out;
  for (const auto& [key, item] : stale) {
    const uint64_t age = age_of(now, item.first);
    // An item exactly at the limit is not late yet. Samples of 40, 50 and 300 s give a limit of
    // 600 s if a pass takes no more than 300 s, so an alarm starts at 601 s.
    if (age <= limit) continue;
    out.push_back({"work.stale", fmt::format("{} {}", key.first, key.second),
                   fmt::format("its work item is stale: {}; for {} s, and retiring one takes up to {} s here. It asks "
                               "for work nobody needs until it goes",
                               item.second, age, limit)});
  }
  return out;
}

// Needs a readable object, `rolled_back` set to true and an age under a day. A missing or
// malformed `at` counts as 0, which makes the record as old as the clock itself, so it is dropped
// rather than shown forever.
std::optional<Alarm> rolled_back_alarm(const std::optional<std::string>& update_json, uint64_t now) {
  using namespace detail_service_alarms;
  auto update = file_object(update_json);
  if (!update || !base::json_true(base::json_member(*update, "rolled_back"))) return std::nullopt;
  if (age_of(now, secs_of(*update, "at")) >= kDaySecs) return std::nullopt;
  return Alarm{"update.rolled_back",
               fmt::format("{} → {}", text_or(*update, "from", "?"), text_or(*update, "to", "?")),
               text_or(*update, "why", "")};
}

// Reports a restart from the last day. The age test comes before any text is built, and a record
// without `why` still raises the alarm, with an empty detail.
std::optional<Alarm> watchdog_restart_alarm(const std::optional<std::string>& watchdog_json, uint64_t now,
                                            bool holds_engine) {
  using namespace detail_service_alarms;
  auto record = file_object(watchdog_json);
  if (!record || age_of(now, secs_of(*record, "at")) >= kDaySecs) return std::nullopt;
  std::string detail = text_or(*record, "why", "");
  // The tenant that holds the engine's repo is shown the evidence too.
  const nlohmann::json& evidence = base::json_member(*record, "evidence");
  // The evidence is added on two conditions: the tenant holds the engine's repo, and the summary
  // is a string. Otherwise the plain reason stands alone.
  if (holds_engine && base::json_member(evidence, "summary").is_string())
    detail = fmt::format("{}: {} (evidence: {})", detail, text_or(evidence, "summary", ""), text_or(evidence, "file", ""));
  return Alarm{"watchdog.restart", fmt::format("{} restarts", secs_of(*record, "restarts")), std::move(detail)};
}

// Merges two sources: the refusals handed in and the one in the update record. The list is taken
// by value because the record's entry is appended to it.
std::vector<Alarm> unsigned_update_alarms(std::vector<std::pair<std::string, std::string>> refused,
                                          const std::optional<std::string>& update_json, uint64_t now) {
  using namespace detail_service_alarms;
  if (auto update = file_object(update_json);
      update && base::json_true(base::json_member(*update, "refused")) &&
      age_of(now, secs_of(*update, "at")) < kDaySecs) {
    const std::string to = text_or(*update, "to", "?");
    // One alarm per version is kept between the two sources: if the record's version is already
    // listed, the listed reason wins and the record's is ignored.
    const bool known = std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == to; });
    if (!known) refused.emplace_back(to, text_or(*update, "why", ""));
  }
  std::vector<Alarm> out;
  for (auto& [version, reason] : refused)
    out.push_back({"update.unsigned", version, fmt::format("the supervisor will not install it: {}", reason)});
  return out;
}

std::optional<Alarm> loop_restarted_alarm(const std::optional<std::string>& run_watchdog_json,
                                          std::string_view tenant, uint64_t now) {
  using namespace detail_service_alarms;
  auto record = file_object(run_watchdog_json);
  if (!record || text_or(*record, "tenant", "") != tenant) return std::nullopt;
  // Catches what the comparison above lets through: for an empty tenant name, a missing `tenant`
  // member reads as "" and would match.
  if (!base::json_member(*record, "tenant").is_string()) return std::nullopt;
  if (age_of(now, secs_of(*record, "at")) >= kDaySecs) return std::nullopt;
  return Alarm{"loop.restarted", std::string(tenant), text_or(*record, "why", "")};
}

// Gathers three kinds of stall under one name: the loop as a whole with the tenant as subject,
// then steps that keep a repo's passes waiting, then stuck tasks, both with "tenant repo" as
// subject. The three are independent, so one call can return some of each.
std::vector<Alarm> stall_loop_alarms(const LoopStall& in, std::string_view tenant, uint64_t now) {
  std::vector<Alarm> out;
  const uint64_t since = age_of(now, in.last_pass);
  // A `last_pass` of 0 means no time to measure from, so nothing is raised. After more than 120 s
  // of silence the alarm still needs either no pass running or a known stuck text; passes that run
  // without one count as work under way.
  if (in.last_pass != 0 && since > 120 && (in.passes_running == 0 || !in.stuck_texts.empty())) {
    const std::string waiting = in.stuck_texts.empty()
                                    ? std::string("; the loop itself is in no repo's pass")
                                    : fmt::format("; waiting on {}", core::joined(in.stuck_texts, "; "));
    out.push_back({"stall.loop", std::string(tenant), fmt::format("no pass for {} s{}; {}", since, waiting, in.load_text)});
  }
  for (const auto& [repo, text] : in.stuck_steps)
    out.push_back({"stall.loop", fmt::format("{} {}", tenant, repo), fmt::format("{}; its passes skip it until it ends", text)});
  for (const LoopStall::Stuck& s : in.stuck) {
    // A running pass gets some patience: it is raised once it has been quiet for its bound or 120
    // s, whichever is shorter. With a bound of 600 s that is at 120 s, with a bound of 60 s at 60
    // s. Other tasks, and passes that are not running, are raised at once.
    const bool raise = s.task != "pass" || !s.running || s.quiet_secs >= std::min<uint64_t>(s.bound, 120);
    if (raise) out.push_back({"stall.loop", fmt::format("{} {}", tenant, s.repo), fmt::format("{}; {}", s.text, in.load_text)});
  }
  return out;
}

// A dead hook keeps its own kind, which the members' pass-through list contains; other failed
// heals share `heal.failed`, so the original kind is put in the subject to tell them apart.
std::vector<Alarm> failed_heal_alarms(const std::vector<Heal>& failed) {
  std::vector<Alarm> out;
  for (const Heal& h : failed)
    out.push_back({h.kind == "hook.dead" ? "hook.dead" : "heal.failed", fmt::format("{} {}", h.kind, h.subject),
                   h.detail});
  return out;
}

// Reports two kinds of heal, for a day after they happened, under the kind's own name. Here the
// subject stays plain, since the name already says what was healed.
std::vector<Alarm> recent_heal_alarms(const std::vector<Heal>& recent, uint64_t now) {
  std::vector<Alarm> out;
  for (const Heal& h : recent)
    if ((h.kind == "check.hung" || h.kind == "service.healed") &&
        age_of(now, h.at) < detail_service_alarms::kDaySecs)
      out.push_back({h.kind, h.subject, h.detail});
  return out;
}

// The backend comes first in the subject because the members' rules read the first word to decide
// whether it is the tenant's own.
std::vector<Alarm> service_down_alarms(const std::vector<ServiceState>& services) {
  std::vector<Alarm> out;
  for (const ServiceState& s : services)
    if (!s.up) out.push_back({"service.down", fmt::format("{} {}", s.backend, s.service), s.why});
  return out;
}

// `secret_staleness` judges each secret with the whole listing at hand; an entry for which it
// returns nothing raises no alarm. The text is made of two durations, rounded down to a single
// unit.
std::vector<Alarm> stale_secret_alarms(const std::vector<store::SecretInfo>& listing, uint64_t now) {
  std::vector<Alarm> out;
  for (const store::SecretInfo& info : listing)
    if (auto stale = store::secret_staleness(info, listing, now))
      out.push_back({"secret.stale", info.name,
                     fmt::format("unused for {} (the longest it has gone between uses is {}): rotate or remove it",
                                 duration_words(stale->unused_secs), duration_words(stale->gap_secs))});
  return out;
}

std::vector<Alarm> panic_alarms(const std::vector<CaughtPanic>& panics,
                                const std::function<std::string(std::string_view)>& masked) {
  std::vector<Alarm> out;
  for (const CaughtPanic& p : panics) {
    // Falls back to the thread's name when the panic has no recorded location, so the sentence
    // still names a place.
    const std::string place = p.location.empty() ? p.thread : p.location;
    const std::string detail =
        fmt::format("{} panicked {} time(s) in the last day, last: {}; it was caught and its loop goes on\n{}", place,
                    p.count, p.message, p.detail);
    // Masking runs over the finished text, so it covers the message and the appended detail
    // together. An empty function leaves the text unchanged; calling it without this test would
    // throw.
    out.push_back({"panic", p.thread, masked ? masked(detail) : detail});
  }
  return out;
}

// The wording in `errors_said` is preferred where the repo has one. That map alone raises nothing:
// the alarms follow the keys of `errors`.
std::vector<Alarm> repo_error_alarms(const std::map<std::string, std::string>& errors,
                                     const std::map<std::string, std::string>& errors_said) {
  std::vector<Alarm> out;
  for (const auto& [repo, text] : errors) {
    auto said = errors_said.find(repo);
    out.push_back({"repo.error", repo, said != errors_said.end() ? said->second : text});
  }
  return out;
}

// Concerns the whole install, so the subject is fixed and there is at most one such alarm.
std::optional<Alarm> decisions_slow_alarm(bool pressure_noted) {
  if (!pressure_noted) return std::nullopt;
  return Alarm{"decisions.slow", "daemon",
               "the install decides more slowly than it holds itself to: it plans less ahead meanwhile, so checks may "
               "start later than usual"};
}

}  // namespace halvorix::daemon::alarms
