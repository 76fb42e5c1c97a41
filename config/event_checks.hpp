#pragma once
// What the events of a branch file answer once read: the checks an event
// that happened runs and whether its red gates, the steps after a landing,
// one event standing for each entry, the entries' labels, whether a schedule
// fires, and how an event is told in texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/events.hpp"

namespace halvorix::config {

// One event that happened.
struct Event {
  EventKind kind = EventKind::move;
  // schedule: the firing entry's `cron:` text as written; tag: the tag's
  // name; upstream: the repo as owner/repo. Empty for the other events.
  std::string text;
  // upstream: the branch or tag of the upstream repo that moved.
  std::string ref;
  friend bool operator==(const Event&, const Event&) = default;

  static Event move() { return {EventKind::move, {}, {}}; }
  static Event push() { return {EventKind::push, {}, {}}; }
  static Event landed() { return {EventKind::landed, {}, {}}; }
  static Event manual() { return {EventKind::manual, {}, {}}; }
  static Event schedule(std::string cron) { return {EventKind::schedule, std::move(cron), {}}; }
  static Event tag(std::string name) { return {EventKind::tag, std::move(name), {}}; }
  static Event upstream(std::string repo, std::string ref) {
    return {EventKind::upstream, std::move(repo), std::move(ref)};
  }
};

// The checks an event runs, in the order of the entries and of the names
// within each (each name once, at its first place), and whether a red of
// them gates: always for a move, otherwise when a selected entry blocks.
struct EventChecks {
  std::vector<std::string> checks;
  bool gates = false;
  friend bool operator==(const EventChecks&, const EventChecks&) = default;
};
EventChecks checks_for_event(const On& on, const Event& event);

// Whether the whole text matches the glob, character by character: `?` one
// character, `*` any run (empty too, `/` included), anything else itself.
bool event_glob_match(std::string_view glob, std::string_view text);

// The steps after a landing in run order: a run step for each check name of
// a plain entry (repeats too), the step of each step entry.
std::vector<Step> landed_steps(const On& on);
// The first release step under `landed`.
std::optional<Release> first_release_step(const On& on);

// One event standing for each entry, in event and entry order (an upstream
// entry whose source does not split gives none).
std::vector<Event> event_triggers(const On& on);

// The label of an entry under its event: "tag {}" (its globs, or `*`),
// "schedule {}", "upstream {}" (`?` for a missing text) or the event's key,
// then " (blocks)" when it blocks.
std::string event_entry_label(const Hook& entry, EventKind event);
// Every entry that names a check, with its label, in event and entry order.
struct EntryLabel {
  std::string label;
  EventKind event = EventKind::move;
  Hook entry;
};
std::vector<EntryLabel> event_entry_labels(const On& on);

// True when no entry names a check or holds a step.
bool hooks_is_empty(const Hooks& hooks);

// Whether the schedule fires in the minute holding `t` (seconds since
// 1970-01-01 UTC).
bool schedule_matches(const EventCron& cron, int64_t t);
// The latest firing minute after `after` and at or before `at`, looking
// back at most 400 days from `at`.
std::optional<int64_t> last_schedule_fire(const EventCron& cron, int64_t after, int64_t at);

// "move", "schedule {}", "tag {}", "upstream {}@{}", ...
std::string event_display(const Event& event);

}  // namespace halvorix::config
