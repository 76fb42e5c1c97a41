/*
 * Works out what each change in a merge queue is doing, from its wait record, the running and
 * queued jobs, the recent verdicts and the health answer. queue_units builds one unit per change,
 * then adjusts them as a group: a batch shares its time, and a stalled queue overrides units that
 * merely wait. The stage number set there drives the chips, the time text, queue_moving and
 * queue_empty_eta, so these must be given the finished units. Unit texts are HTML, while times are
 * seconds until duration_words formats them.
 */
#include "ui/queue/queue_units.hpp"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small_lists.hpp"

namespace halvorix::ui {

namespace detail_queue_units {

// Indexed by the unit's stage, so the order is fixed: 0 is testing and 5 is stalled. The words
// also form the chip's CSS class.
constexpr std::string_view kStages[] = {"testing", "queued", "passed", "failing", "merging", "stalled"};

// A unit id with exactly one PR in "with" is not a batch. The label is more than text: queue_units
// uses it as the key that ties the PRs of one batch together, and "on its own" as the mark for
// none.
std::string unit_label(const nlohmann::json& move) {
  const nlohmann::json& wait = object_of(move, "wait");
  const std::string_view unit = text_of(wait, "unit");
  const Json* with = member(wait, "with");
  const bool one = with && with->is_array() && with->size() == 1;
  if (!unit.empty() && !one) return "batch " + std::string(base::utf8_prefix(unit, 7));
  return "on its own";
}

// The unit's checks running: the sorted, distinct names as code.
std::string check_list(const std::vector<const nlohmann::json*>& jobs) {
  std::vector<std::string> names;
  for (const auto* j : items_with_check(jobs)) names.emplace_back(text_of(*j, "check"));
  if (jobs.empty()) return "its checks run";
  if (names.empty()) return "preparing the commit to test";
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& cell : code_cells(names)) out += (out.empty() ? "" : ", ") + cell;
  return out;
}

// Estimates from the running jobs when there are some, otherwise from the eta in the wait record.
// A job far beyond its usual time then overrides the whole result and turns the unit from testing
// into stalled.
void testing_unit(QueueUnit& unit, const nlohmann::json& move, const std::vector<const nlohmann::json*>& jobs,
                  uint64_t now) {
  unit.stage = 0;
  std::string bar;
  if (!jobs.empty()) {
    bool all_pairs = true, any_check = false;
    std::optional<std::pair<uint64_t, uint64_t>> pick;
    int64_t best = 0;
    for (const auto* j : jobs) {
      const Json* c = member(*j, "check");
      if (!c || !c->is_string()) continue;
      any_check = true;
      const auto expected = count_of(*j, "expected");
      // One check without a usual duration spoils the estimate for the whole unit, because it
      // could be the last to finish. Skipping zero here also keeps it away from the divisions
      // below.
      if (!expected || *expected == 0) {
        all_pairs = false;
        continue;
      }
      const uint64_t elapsed = count_of(*j, "elapsed").value_or(0);
      // Signed, since an overdue job gives a negative margin that would wrap around as unsigned.
      const int64_t margin = static_cast<int64_t>(*expected) - static_cast<int64_t>(elapsed);
      // Keeps the job with the most time left, as the unit is done only when its last check is.
      // With 60 of 300 seconds and 200 of 250, the margins are 240 and 50, so the first is kept:
      // 240 seconds left and a bar at 20 percent.
      if (!pick || margin >= best) {
        pick = std::pair{elapsed, *expected};
        best = margin;
      }
    }
    if (any_check && all_pairs && pick) {
      if (pick->first < pick->second) {
        unit.progress = Progress::left;
        unit.secs = pick->second - pick->first;
        bar = bar_meter(pick->first * 100 / pick->second, false);
      } else {
        // Even the job with the largest margin has reached its usual time, so no time left can be
        // given; secs now holds that usual duration instead.
        unit.progress = Progress::over;
        unit.secs = pick->second;
      }
    } else {
      unit.progress = Progress::no_estimate;
    }
  } else {
    // No job is listed although the change is being judged. An eta that has already passed counts
    // as no estimate, which also keeps the subtraction from wrapping.
    const auto eta = count_in(move, "wait", "eta");
    if (eta && *eta > now) {
      unit.progress = Progress::left;
      unit.secs = *eta - now;
    } else {
      unit.progress = Progress::no_estimate;
    }
  }
  unit.text = check_list(jobs) + " " + bar;
  std::optional<uint64_t> longest;
  for (const auto* j : jobs)
    if (auto e = count_of(*j, "elapsed")) longest = std::max(longest.value_or(0), *e);
  // The longest running job replaces the time since the change entered its state; without a job
  // time that earlier value stays.
  if (longest) unit.elapsed = longest;
  for (const auto* j : jobs) {
    const auto elapsed = count_of(*j, "elapsed");
    const auto expected = count_of(*j, "expected");
    // Stalled means more than twice the usual time: with 300 expected, 600 still passes and 601
    // does not. The first such job in the list is the one named.
    if (!elapsed || !expected || *expected == 0 || 2 * *expected >= *elapsed) continue;
    const Json* c = member(*j, "check");
    unit.stage = 5;
    unit.elapsed = *elapsed;
    unit.progress = Progress::none;
    unit.text = fmt::format("<code>{}</code> has run {}, {}× what it usually takes ({})",
                            c && c->is_string() ? html_escape(as_text(*c)) : "its check", duration_words(*elapsed),
                            (*elapsed + *expected / 2) / *expected, duration_words(*expected));
    break;
  }
}

}  // namespace detail_queue_units

// Clamps like the counters of the health row, so an unknown higher stage reads as stalled instead
// of indexing past the table.
std::string_view stage_word(uint8_t stage) { return detail_queue_units::kStages[std::min<uint8_t>(stage, 5)]; }

std::string stage_chip(uint8_t stage) {
  return fmt::format("<span class=\"v q-{}\">{}</span>", stage_word(stage), html_escape(stage_word(stage)));
}

// Rounds down to whole minutes: 3659 seconds is "1 h" and 3700 is "1 h 1 min". Callers that show
// time left round up first.
std::string duration_words(uint64_t secs) {
  if (secs < 60) return "under 1 min";
  if (secs < 3600) return fmt::format("{} min", secs / 60);
  const uint64_t rest = secs % 3600;
  if (rest < 60) return fmt::format("{} h", secs / 3600);
  return fmt::format("{} h {} min", secs / 3600, rest / 60);
}

// An item belongs to the change if it tested the batch commit the change is in, or the change's
// own branch at its current head. An older head of the same branch does not match, so results from
// before a push are ignored. The emptiness test keeps a change without a unit from matching an
// item without a head.
bool verdict_is_units(const nlohmann::json& move, const nlohmann::json& item) {
  const std::string_view unit = text_in(move, "wait", "unit");
  if (!unit.empty() && text_of(item, "head") == unit) return true;
  return text_of(item, "from") == text_of(move, "from") && text_of(item, "head") == text_of(move, "head");
}

// Queued jobs are left out because queue_unit takes any match as proof that testing has begun;
// queued_job_for_unit looks for those.
bool job_is_units(const nlohmann::json& move, const nlohmann::json& job) {
  return text_of(job, "state") != "queued" && text_of(job, "repo") == text_of(move, "repo") &&
         text_of(job, "to") == text_of(move, "to") && verdict_is_units(move, job);
}

const nlohmann::json* queued_job_for_unit(const nlohmann::json& move, const nlohmann::json& jobs) {
  const std::string_view unit = text_in(move, "wait", "unit");
  for (const auto& job : items(jobs)) {
    if (text_of(job, "state") != "queued" || text_of(job, "repo") != text_of(move, "repo")) continue;
    if (text_of(job, "move") == text_of(move, "from") || (!unit.empty() && text_of(job, "head") == unit)) return &job;
  }
  return nullptr;
}

// Uses the newest verdict that is not green; with equal times the later one in the list wins, and
// a missing time counts as 0. Nothing comes back when no verdict matches or the newest names no
// checks, and the callers then say the check is not reported yet.
std::optional<std::string> unit_failing_checks(const nlohmann::json& move, const nlohmann::json& verdicts) {
  const nlohmann::json* latest = nullptr;
  uint64_t latest_at = 0;
  for (const auto& v : items(verdicts)) {
    const Json* green = member(v, "green");
    if (green && green->is_boolean() && green->get<bool>()) continue;
    if (text_of(v, "repo") != text_of(move, "repo") || text_of(v, "to") != text_of(move, "to")) continue;
    if (!verdict_is_units(move, v)) continue;
    const uint64_t at = count_of(v, "at").value_or(0);
    if (!latest || at >= latest_at) {
      latest = &v;
      latest_at = at;
    }
  }
  if (!latest) return std::nullopt;
  std::string out;
  for (const auto& r : list_of(*latest, "reds"))
    if (r.is_string()) out += (out.empty() ? "" : ", ") + ("<code>" + html_escape(as_text(r)) + "</code>");
  if (out.empty()) return std::nullopt;
  return out;
}

// Names at most three: 4, 7, 9, 12 and 15 give "#4, #7, #9 and 2 more". Without any number the
// words still fit the caller's sentence, "conflicts with the PRs ahead of it".
std::string ahead_list_text(const nlohmann::json& with) {
  std::vector<uint64_t> numbers;
  for (const auto& e : items(with))
    if (auto n = as_count(e)) numbers.push_back(*n);
  if (numbers.empty()) return "the PRs";
  std::string out;
  for (size_t i = 0; i < numbers.size() && i < 3; ++i) out += fmt::format("{}#{}", i ? ", " : "", numbers[i]);
  if (numbers.size() > 3) out += fmt::format(" and {} more", numbers.size() - 3);
  return out;
}

// The first matching case wins, so the order is the priority. What the change waits on comes
// first, then running jobs, then the unit's recorded result, and plain queueing is what remains.
QueueUnit queue_unit(const nlohmann::json& move, size_t place, std::string_view target, const QueueContext& context) {
  namespace d = detail_queue_units;
  QueueUnit unit;
  unit.move = &move;
  unit.label = d::unit_label(move);
  // A start later than now, as with clocks that differ, gives 0 instead of wrapping to a huge
  // number.
  if (auto since = count_of(move, "since")) unit.elapsed = context.now > *since ? context.now - *since : 0;
  const nlohmann::json& wait = object_of(move, "wait");
  const std::string_view on = text_of(wait, "on");
  const std::string_view unit_state = text_of(wait, "unit_state");
  const std::string_view state = text_of(move, "state");
  const std::string t = html_escape(target);
  if (on == "red") {
    unit.stage = 3;
    auto checks = unit_failing_checks(move, context.verdicts);
    unit.text = checks ? fmt::format("fails {} on top of the PRs ahead of it", *checks)
                       : "fails on top of the PRs ahead of it; which check is not reported yet";
    return unit;
  }
  if (on == "ahead") {
    unit.stage = 5;
    const Json* with = member(wait, "with");
    unit.text = fmt::format("conflicts with {} ahead of it: it needs a rebase, or them to merge first",
                            ahead_list_text(with ? *with : nlohmann::json()));
    return unit;
  }
  if (on == "target") {
    unit.stage = 5;
    unit.text = fmt::format("{} itself fails its checks: this PR is tested again once it is fixed", t);
    return unit;
  }
  if (on == "landing") {
    unit.stage = 4;
    unit.text = fmt::format("passed; merging into {}", t);
    return unit;
  }
  std::vector<const nlohmann::json*> jobs;
  for (const auto& job : items(context.jobs))
    if (job_is_units(move, job)) jobs.push_back(&job);
  // Tested before the red and green states below, so a unit with jobs running shows as testing
  // even when an earlier result is still recorded.
  if (!jobs.empty() || unit_state == "judging" || state == "judging") {
    d::testing_unit(unit, move, jobs, context.now);
    return unit;
  }
  if (unit_state == "red") {
    unit.stage = 3;
    auto checks = unit_failing_checks(move, context.verdicts);
    unit.text = checks ? fmt::format("its {} fails {}", unit.label, *checks)
                       : fmt::format("its {} fails; which check is not reported yet", unit.label);
    return unit;
  }
  if (state == "green" || unit_state == "green") {
    unit.stage = 2;
    unit.text = fmt::format("passed its own checks; its {} has not started{}", unit.label,
                            on == "compute" ? ": it waits for compute" : "");
    return unit;
  }
  unit.stage = 1;
  // The time its job has spent queued, when known, replaces the time since the change entered its
  // state.
  if (const auto* queued = queued_job_for_unit(move, context.jobs))
    if (auto e = count_of(*queued, "elapsed")) unit.elapsed = e;
  const std::string what = unit.label == "on its own" ? std::string("tested on its own, not started")
                                                      : fmt::format("its {} has not started", unit.label);
  // Completes texts such as "position 3; its batch 1a2b3c4 has not started: it waits for compute".
  const std::string why = on == "bisect"    ? ": a batch ahead failed and smaller batches are tested to find which PR"
                          : on == "compute" ? ": it waits for compute"
                                            : "";
  unit.text = fmt::format("position {}; {}{}", place, what, why);
  return unit;
}

const nlohmann::json* intake_entry(const nlohmann::json& health, std::string_view repo, std::string_view target) {
  for (const auto& e : list_of(object_of(health, "flow"), "intake"))
    if (text_of(e, "repo") == repo && text_of(e, "target") == target) return &e;
  return nullptr;
}

// Gives the time since the last advance and the usual time, but only for a stalled queue; without
// both times there is no answer. A "stalled" member decides alone, null meaning no. Otherwise the
// queue must be past its usual time with something waiting: 5400 against 1800 with 2 waiting is a
// stall, with 0 waiting it is not.
std::optional<std::pair<uint64_t, uint64_t>> intake_stall(const nlohmann::json* entry) {
  if (!entry) return std::nullopt;
  const auto since = count_of(*entry, "since_advance_secs");
  const auto normal = count_of(*entry, "normal_secs");
  if (!since || !normal || *normal == 0) return std::nullopt;
  bool stalled;
  if (const Json* s = member(*entry, "stalled")) {
    stalled = !s->is_null();
  } else {
    const auto waiting = count_of(*entry, "waiting");
    stalled = *since > *normal && waiting && *waiting > 0;
  }
  if (!stalled) return std::nullopt;
  return std::pair{*since, *normal};
}

std::vector<QueueUnit> queue_units(const std::vector<const nlohmann::json*>& moves, std::string_view repo,
                                   std::string_view target, const QueueContext& context) {
  std::vector<QueueUnit> units;
  for (size_t i = 0; i < moves.size(); ++i) units.push_back(queue_unit(*moves[i], i + 1, target, context));
  // All queued PRs of a batch show the longest wait found among them, since they start together.
  // PRs on their own share a label but no batch, so they are kept out.
  std::map<std::string, uint64_t> batch_elapsed;
  for (const auto& u : units)
    if (u.label != "on its own" && u.stage == 1 && u.elapsed)
      batch_elapsed[u.label] = std::max(batch_elapsed[u.label], *u.elapsed);
  for (auto& u : units)
    if (u.stage == 1)
      if (auto it = batch_elapsed.find(u.label); it != batch_elapsed.end()) u.elapsed = it->second;
  const nlohmann::json* entry = intake_entry(context.health, repo, target);
  const bool testing = std::any_of(units.begin(), units.end(), [](const QueueUnit& u) { return u.stage == 0; });
  // While any unit is testing, the units keep their own texts and queue_moving reports the
  // slowness for the queue as a whole.
  if (!testing)
    if (auto stall = intake_stall(entry)) {
      const std::string t = html_escape(target);
      for (auto& u : units) {
        // Failing and already stalled units keep their text, which names a more specific cause
        // than the queue standing still.
        if (u.stage != 1 && u.stage != 2 && u.stage != 4) continue;
        const std::string head = u.stage == 4 ? std::string("passed but not merged:")
                                              : fmt::format("nothing is testing for {}, and", t);
        u.text = fmt::format("{} no merge into {} for {} (it usually takes up to {}){}", head, t,
                             duration_words(stall->first), duration_words(stall->second),
                             text_in(*u.move, "wait", "on") == "compute" ? "; its batch waits for compute" : "");
        // Changed only after the text is built, because its opening words depend on the old stage.
        u.stage = 5;
        u.elapsed = stall->first;
        u.progress = Progress::none;
      }
    }
  return units;
}

std::string unit_time_text(const QueueUnit& unit) {
  switch (unit.stage) {
    case 3: return "failed";
    case 4: return "passed";
    case 5: return "no estimate yet";
    case 1:
    case 2: return "not started";
    default: break;
  }
  if (unit.progress == Progress::over) return "running over its usual " + duration_words(unit.secs);
  if (unit.progress == Progress::left) {
    if (unit.secs < 60) return "under 1 min left";
    // Rounds up to the next full minute so the time left is not understated: 61 seconds becomes
    // 120, "2 min left", and 60 stays "1 min left".
    return duration_words((unit.secs + 59) / 60 * 60) + " left";
  }
  return "no estimate yet";
}

// Judges the queue by its front unit and by whether anything is testing or merging. The word is
// also a CSS class and tells the health row whether to show the detail.
QueueMoving queue_moving(const std::vector<QueueUnit>& units, std::string_view target, const nlohmann::json* intake) {
  if (units.empty()) return {"empty", "Empty", "no PR waits to merge"};
  const QueueUnit& front = units.front();
  // A failing target holds up the whole queue, so it is reported before any count of testing
  // units.
  if (text_in(*front.move, "wait", "on") == "target") return {"no", "Not moving", front.text};
  size_t testing = 0, merging = 0;
  for (const auto& u : units) {
    if (u.stage == 0) ++testing;
    if (u.stage == 4) ++merging;
  }
  if (testing || merging) {
    // With units from queue_units and the same intake entry, a stall reaches this point only if
    // something is testing: otherwise the merging units have already become stalled. That is why
    // the text can say PRs are testing.
    if (auto stall = intake_stall(intake)) {
      const auto normal = intake ? count_of(*intake, "normal_secs") : std::nullopt;
      const std::string usual =
          normal && *normal > 0 ? fmt::format(" (it usually takes up to {})", duration_words(*normal)) : std::string();
      return {"slow", "Moving slowly",
              fmt::format("PRs are testing, but nothing has merged into {} for {}{}", html_escape(target),
                          duration_words(stall->first), usual)};
    }
    std::string detail;
    if (testing) detail = fmt::format("{} testing", testing);
    if (merging) detail += fmt::format("{}{} merging", detail.empty() ? "" : ", ", merging);
    return {"yes", "Moving", detail};
  }
  if (front.stage == 5) return {"no", "Not moving", front.text};
  return {"no", "Not moving",
          fmt::format("nothing is testing; the front PR is {}: {}", html_escape(stage_word(front.stage)), front.text)};
}

// Tries the day first, then the week for more samples, then the hour. A window without samples is
// passed over; the first that has some decides, even if it carries no p50.
std::optional<uint64_t> green_to_landed_p50(const nlohmann::json& flow) {
  for (std::string_view name : {"24h", "7d", "1h"}) {
    const auto windows = list_of(flow, "windows");
    const auto w = std::find_if(windows.begin(), windows.end(),
                                [name](const nlohmann::json& x) { return text_of(x, "name") == name; });
    if (w == windows.end()) continue;
    const auto n = count_in(*w, "green_to_landed", "n");
    if (n && *n > 0) return count_in(*w, "green_to_landed", "p50");
  }
  return std::nullopt;
}

// Returns a point in time, not a duration: the latest eta of the changes plus the usual time from
// passed to landed. Etas of 1000 and 1600 with 120 extra give 1720.
std::optional<uint64_t> queue_empty_eta(const std::vector<const nlohmann::json*>& moves,
                                        const std::vector<QueueUnit>& units, std::optional<uint64_t> extra) {
  if (moves.empty()) return std::nullopt;
  const std::string_view on = text_in(*moves.front(), "wait", "on");
  if (on == "ahead" || on == "target") return std::nullopt;
  // One unit that is waiting, failing or stalled makes the end unknown, so an estimate exists only
  // while every unit is testing or merging.
  for (const auto& u : units)
    if (u.stage != 0 && u.stage != 4) return std::nullopt;
  std::optional<uint64_t> latest;
  for (const auto* m : moves)
    if (auto eta = count_in(*m, "wait", "eta")) latest = std::max(latest.value_or(0), *eta);
  if (!latest) return std::nullopt;
  return *latest + extra.value_or(0);
}

}  // namespace halvorix::ui
