#pragma once
// How a triggered run is shown, keyed and matched: its event read back from
// the entry's event word and argument, the label under which queued runs are
// told apart, the key under which the runs of one entry are found again (all
// tags, or all upstream moves, of one entry share it; every schedule keeps
// its own) and the label its runs are shown under.
//
// Pure: calls nothing.

#include <string>
#include <string_view>

namespace halvorix::daemon {

// A triggered entry as the labels read it.
struct TriggerEntry {
  std::string event;       // the event word: push, landed, schedule, tag, upstream or another (manual)
  std::string arg;         // its argument: a cron text, a tag pattern, "repo@branch"
  std::string label_name;  // the entry's name as labels show it
  std::string run_name;    // the name its runs are shown under
};

enum class TriggerKind { upstream, tag, schedule, push, landed, manual };

struct TriggerEvent {
  TriggerKind kind = TriggerKind::manual;
  std::string repo;     // upstream
  std::string branch;   // upstream; empty when the argument has no "@"
  std::string pattern;  // tag
  std::string schedule;
};

TriggerEvent trigger_event(const TriggerEntry& entry);
// "upstream {}@{}", "tag {}", "schedule {}", "push", "landed" or "manual".
std::string trigger_event_text(const TriggerEvent& event);
// "{label name}: {event text}".
std::string trigger_label(const TriggerEntry& entry);
// "{label name}: {}": the bare word for upstream and tag events, the event
// text for every other.
std::string trigger_key(const TriggerEntry& entry);
// The key itself, or the key followed by a space and more.
bool trigger_key_matches(const TriggerEntry& entry, std::string_view text);
// "{run name}: {}": "upstream" or "tag" when the event word's first word is
// one of them, else the whole event word.
std::string trigger_run_label(const TriggerEntry& entry);

}  // namespace halvorix::daemon
