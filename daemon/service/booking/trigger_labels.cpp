/*
 * Turns a trigger's event word and argument into a typed event, and builds from it the texts by
 * which runs are shown, told apart and found again. Labels and keys go through the same parse and
 * the same rendering, so they agree on what an event is called. The run label works instead on the
 * raw event word, which may already carry its argument. Nothing is stored or shared between calls.
 */
#include "daemon/service/booking/trigger_labels.hpp"

#include <fmt/core.h>

namespace halvorix::daemon {

TriggerEvent trigger_event(const TriggerEntry& entry) {
  TriggerEvent e;
  if (entry.event == "upstream") {
    e.kind = TriggerKind::upstream;
    // Splits at the first "@" only: "lib@refs/heads/a@b" gives the repo "lib" and the branch
    // "refs/heads/a@b". With no "@" the whole argument is the repo.
    const size_t at = entry.arg.find('@');
    e.repo = entry.arg.substr(0, at);
    if (at != std::string::npos) e.branch = entry.arg.substr(at + 1);
  } else if (entry.event == "tag") {
    e.kind = TriggerKind::tag;
    e.pattern = entry.arg;
  } else if (entry.event == "schedule") {
    e.kind = TriggerKind::schedule;
    e.schedule = entry.arg;
  } else if (entry.event == "push") {
    e.kind = TriggerKind::push;
  } else if (entry.event == "landed") {
    e.kind = TriggerKind::landed;
  }
  return e;
}

std::string trigger_event_text(const TriggerEvent& e) {
  switch (e.kind) {
    case TriggerKind::upstream: return fmt::format("upstream {}@{}", e.repo, e.branch);
    case TriggerKind::tag: return fmt::format("tag {}", e.pattern);
    case TriggerKind::schedule: return fmt::format("schedule {}", e.schedule);
    case TriggerKind::push: return "push";
    case TriggerKind::landed: return "landed";
    case TriggerKind::manual: break;
  }
  return "manual";
}

std::string trigger_label(const TriggerEntry& entry) {
  return fmt::format("{}: {}", entry.label_name, trigger_event_text(trigger_event(entry)));
}

std::string trigger_key(const TriggerEntry& entry) {
  const TriggerEvent e = trigger_event(entry);
  if (e.kind == TriggerKind::upstream) return fmt::format("{}: upstream", entry.label_name);
  if (e.kind == TriggerKind::tag) return fmt::format("{}: tag", entry.label_name);
  return fmt::format("{}: {}", entry.label_name, trigger_event_text(e));
}

bool trigger_key_matches(const TriggerEntry& entry, std::string_view text) {
  const std::string key = trigger_key(entry);
  if (!text.starts_with(key)) return false;
  // The space test keeps a longer word from matching: the key "ci: tag" takes "ci: tag v1" but not
  // "ci: tagged".
  return text.size() == key.size() || text[key.size()] == ' ';
}

std::string trigger_run_label(const TriggerEntry& entry) {
  // With no space, find gives npos and the whole word is taken.
  const std::string_view word = std::string_view(entry.event).substr(0, entry.event.find(' '));
  if (word == "upstream" || word == "tag") return fmt::format("{}: {}", entry.run_name, word);
  return fmt::format("{}: {}", entry.run_name, entry.event);
}

}  // namespace halvorix::daemon
