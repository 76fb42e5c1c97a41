// The alarms in a tenant's members' words: each alarm kept with its own
// detail, given a fixed sentence, explained from what the service knows
// (the open work items, the moves' waits, the loop's texts, the landings),
// or dropped; and the operator's list of what the members do not already
// see as it stands.

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include <fmt/core.h>

#include "daemon/api/op_table.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/work/feed_step.hpp"

namespace halvorix::daemon::alarms {

namespace detail_members_alarms {

// Kinds whose detail goes to the members word for word. `worded` tests this list before any other
// rule, so a kind added here bypasses its own branch further down. Matching is on the whole name:
// `agents.budget` passes, while `agents.budget.warn` is not listed and falls through to be
// dropped.
constexpr std::string_view kPassThrough[] = {
    "agents.budget",    "agents.none",       "backend.none",     "budget.exceeded",
    "budget.warn",      "change.unseen",     "conflict.person",  "conflict.regenerate_refused",
    "conflict.stalled", "event.blocking",    "flake.quarantine", "forge.budget_low",
    "forge.spend_growing", "head.unseen",    "hook.dead",        "hook.register",
    "hook.silent",      "judging.paused",    "ladder.exhausted", "landed.failed",
    "landed.waiting",   "move.age",          "pass.empty",       "projection.stale",
    "promotion.blocked", "queue.paused",     "release.failed",   "shadow.stall",
    "stall.flow",       "stall.live",        "supersede.latency", "target.red",
    "wait.unexplained", "work.unclaimed"};

// Exact comparison, not a prefix match, and linear over the list.
bool listed(std::span<const std::string_view> list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

// Hands back an empty static list when the inputs carry no open items, so callers can loop without
// a null test; the reference outlives the call in both cases.
const std::vector<MoveView>& open_items_of(const MembersInputs& in) {
  static const std::vector<MoveView> none;
  return in.open_items ? *in.open_items : none;
}

// Takes the backend out of a subject such as the "backend service" pair that `service_down_alarms`
// builds. Leading blanks are skipped, a subject of blanks alone gives an empty word, and a single
// word comes back whole because `substr` accepts `npos` as its length. The view points into the
// caller's subject.
std::string_view first_word(std::string_view subject) {
  const auto start = subject.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  subject.remove_prefix(start);
  return subject.substr(0, subject.find_first_of(" \t\r\n"));
}

// A configured backend of the tenant's own (never the install's compute).
bool own_backend(const MembersInputs& in, std::string_view subject) {
  const std::string_view word = first_word(subject);
  return in.backend_names.contains(std::string(word)) && !word.starts_with("halvorix-");
}

// The repo rule: the first wait of the repo, in key order.
std::optional<std::string> repo_wait(const MembersInputs& in, std::string_view repo) {
  // The scan ignores the second half of the key, so with waits on several branches of one repo the
  // text of the lowest branch key is shown.
  for (const auto& [key, wait] : in.waits)
    if (key.first == repo) return wait.shown;
  return std::nullopt;
}

// "#" and decimal digits (one "+" allowed after it), within 64 bits.
std::optional<uint64_t> change_number(std::string_view rest) {
  // "#12" and "#+12" both give 12, while "#", "#12a" and a number past 64 bits give none.
  if (!rest.starts_with("#")) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.starts_with("+")) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // `from_chars` stops at the first character that is no digit and still reports success, so the
  // end pointer has to be compared as well; without that "#12a" would read as 12.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Picks the reason in three steps: the recorded wait of this repo and branch if its `why` opens
// with the placement marker, else what follows that marker in the item's own `why`, else the
// item's whole `why`. An item reading "held, placement: no room" therefore gives "no room".
std::string wait_reason(const MembersInputs& in, const MoveView& item) {
  static constexpr std::string_view kPlacement = "placement: ";
  if (auto it = in.waits.find({item.repo, item.from});
      it != in.waits.end() && it->second.why.size() >= 11 && it->second.why.starts_with(kPlacement))
    return it->second.shown;
  if (const auto at = item.why.find(kPlacement); at != std::string::npos) return item.why.substr(at + kPlacement.size());
  return item.why;
}

// The shape of the subject decides the case. Without a slash it is taken as what no backend
// provides; with a slash and no space it is a repo, answered by its first wait or dropped; with a
// space it is a repo and a change. For "acme/app #12" the repo is "acme/app", and an open item
// matches if its `from` is "#12" or its change number is 12. If no item matches, a general
// sentence stands in, so this last case is not dropped.
std::optional<std::string> unplaceable_text(const MembersInputs& in, std::string_view subject) {
  if (subject.empty() || subject.find('/') == std::string_view::npos)
    return fmt::format("no backend here provides `{}`; a check that requires it waits until one does", subject);
  const auto space = subject.find(' ');
  if (space == std::string_view::npos) return repo_wait(in, subject);
  const std::string_view repo = subject.substr(0, space);
  const std::string_view rest = subject.substr(space + 1);
  const std::optional<uint64_t> number = change_number(rest);
  for (const MoveView& item : open_items_of(in))
    if (item.repo == repo && (item.from == rest || (number && item.change == number)))
      return fmt::format("{} → {} waits: {}", item.from, item.to, wait_reason(in, item));
  return std::string("a check of this change waits: no backend here can run it");
}

// The text of the alarm in the members' words, or none to drop it.
std::optional<std::string> worded(const Alarm& a, const MembersInputs& in) {
  const std::string& k = a.name;
  // Returning the detail untouched also matters to `operator_alarms`, which recognises what the
  // members see by comparing the whole text.
  if (listed(kPassThrough, k)) return a.detail;
  if (k == "api.error") return std::string("its forge's API answered with an error (its operator reads why); it is asked again");
  if (k == "api.budget") return std::string("its forge's API budget holds its reads for now; they go on as it refills");
  if (k == "stall.loop")
    return std::string("its loop has made no progress past its bound; its operator reads where it is stuck");
  // The advice depends on whether the `rejudge` operation is answered, so members are not told to
  // use a command that `op_answers` denies.
  if (k == "stall.check")
    return std::string(op_answers("rejudge") ? "stopped by its host twice at this head; `rejudge` runs it again"
                                             : "stopped by its host twice at this head; a new push runs it again");
  if (k == "event.error") {
    // `triggered_run_alarms` raises the same kind with the event in parentheses at the end of the
    // subject, and its detail names the red checks. The parenthesis is what tells those alarms
    // from the failures of `event_error_alarms`, whose raw error is replaced by the fixed
    // sentence.
    if (a.subject.find('(') != std::string::npos) return a.detail;
    return std::string("its events could not be looked at (its operator reads why); they are looked at again");
  }
  if (k == "repo.error") {
    auto it = in.loop_texts.find(a.subject);
    if (it == in.loop_texts.end()) return std::nullopt;
    return it->second;
  }
  // The subject is rebuilt as "repo from", the form `move_error_alarms` writes, so the two formats
  // must change together. An alarm whose move is no longer among the open items is dropped.
  if (k == "move.error") {
    for (const MoveView& item : open_items_of(in))
      if (fmt::format("{} {}", item.repo, item.from) == a.subject) return item.why;
    return std::nullopt;
  }
  if (k == "land.waits" || k == "land.infra" || k == "land.refused") {
    // Splits at the first space: what precedes it is the repo and all the rest is the second half
    // of the landing key, further spaces included.
    const auto space = a.subject.find(' ');
    if (space == std::string::npos) return std::nullopt;
    auto it = in.landings.find({a.subject.substr(0, space), a.subject.substr(space + 1)});
    if (it == in.landings.end()) return std::nullopt;
    return fmt::format("a judged landing did not go; its changes say why: {}", it->second.shown);
  }
  // Members hear of a backend only if it is their own; trouble on any other is left to the
  // operator's list.
  if (k == "service.down" || k == "backend.unisolated")
    return own_backend(in, a.subject) ? std::optional<std::string>(a.detail) : std::nullopt;
  if (k == "backend.environment" || k == "backend.isolation") {
    if (own_backend(in, a.subject)) return a.detail;
    // A slash marks the subject as a repo rather than a backend, and the repo's first recorded
    // wait then explains it.
    if (a.subject.find('/') != std::string::npos) return repo_wait(in, a.subject);
    return std::nullopt;
  }
  if (k == "backend.disk" || k == "backend.memory") {
    if (a.subject.find('/') != std::string::npos) return repo_wait(in, a.subject);
    return std::nullopt;
  }
  if (k == "check.unplaceable") return unplaceable_text(in, a.subject);
  // An unknown kind is dropped, so a new alarm stays hidden from members until it gets a branch
  // here or a place in the pass-through list.
  return std::nullopt;
}

}  // namespace detail_members_alarms

// Keeps order, name and subject and replaces just the detail, which lets `operator_alarms` match
// the result against the report it came from.
std::vector<Alarm> explain_alarms(const std::vector<Alarm>& alarms, const MembersInputs& in) {
  std::vector<Alarm> out;
  for (const Alarm& a : alarms)
    if (auto text = detail_members_alarms::worded(a, in)) out.push_back({a.name, a.subject, std::move(*text)});
  return out;
}

// Compares name, subject and detail together. An alarm passed through unchanged is found in the
// set and left out, while one reworded or dropped for the members differs and stays in its
// original words. With `for_hooks` set, standing kinds stay even when the members see the same
// text.
std::vector<Alarm> operator_alarms(const std::vector<Alarm>& report, const std::vector<Alarm>& members, bool for_hooks) {
  // What the members see unchanged: reworded for them ("its operator reads
  // why", "the operator is told"), the operator's own words still reach the
  // operator.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Alarm& a : members) seen.emplace(a.name, a.subject, a.detail);
  std::vector<Alarm> out;
  for (const Alarm& a : report) {
    const bool members_see = seen.contains({a.name, a.subject, a.detail});
    if (!members_see || (for_hooks && is_standing_alarm_kind(a.name)))
      out.push_back(a);
  }
  return out;
}

}  // namespace halvorix::daemon::alarms
