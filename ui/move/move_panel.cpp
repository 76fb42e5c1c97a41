/*
 * Turns the `move` op's answer, with the job list and timing figures, into the table that says
 * where a change stands. `where_this_pr_stands` gathers the data through the page context, then
 * hands it to builders that make no op calls. `wait_reason` reduces the change to one word, on
 * which `waiting_on_text` and `merge_outlook` branch; the outlook's `word` and `label` in turn
 * steer the result, merge and live rows. Many helpers return pointers or views into the JSON they
 * were given, so those values must outlive them. The sentences are HTML, with text from the
 * answers escaped as it is put in.
 */
#include "ui/move/move_panel.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/move/move_row_helpers.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/list_ops.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/page_services.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_move_panel {

// Gives a reference to a static null when `move` is absent or not an object, so callers can read
// fields without a check and test `is_object()` where the difference matters.
const Json& view_of(const Json& answer) {
  static const Json null_value;
  const Json* v = member(answer, "move");
  return v && v->is_object() ? *v : null_value;
}
const Json& wait_of(const Json& view) { return object_of(view, "wait"); }

// The change's head: its view's, else that of its landing once it left the
// open changes.
std::string_view change_head(const Json& answer) {
  const std::string_view head = text_of(view_of(answer), "head");
  // After landing, the view may be gone or have no head, and without this fallback `head_verdict`
  // would have nothing to match the results against.
  return head.empty() ? text_in(answer, "landed", "head") : head;
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : items(list))
    if (e.is_string()) out.emplace_back(as_text(e));
  return out;
}
// Entries that do not read as a count are dropped, so the size of the result can be smaller than
// that of the list.
std::vector<uint64_t> numbers_of(const Json& list) {
  std::vector<uint64_t> out;
  for (const auto& e : items(list))
    if (auto n = as_count(e)) out.push_back(*n);
  return out;
}
// The member is returned whatever its type; only a missing key becomes the static null. That lets
// callers bind a reference without a lifetime of their own to manage.
const Json& list_member(const Json& value, std::string_view key) {
  static const Json null_value;
  const Json* m = member(value, key);
  return m ? *m : null_value;
}

// What `why` says after "changes checks: "; none when it does not say it.
std::optional<std::string> changed_checks(const Json& view) {
  auto parts = split_changes_checks(text_of(view, "why"));
  if (!parts) return std::nullopt;
  return std::move(parts->second);
}

std::string causes_text(const Json& view) {
  std::vector<std::string> parts;
  for (const auto& c : list_of(view, "causes")) parts.push_back(cause_text(c));
  return core::joined(parts, "; ");
}

// The unit text of the Waiting on row; none without a unit.
std::optional<std::string> unit_text(const Json& view, const Json& jobs) {
  const Json& w = wait_of(view);
  const Json* unit = member(w, "unit");
  if (!unit || !unit->is_string()) return std::nullopt;
  const std::string batch = fmt::format("batch <code>{}</code>", short_form(as_text(*unit)));
  const auto with = numbers_of(list_member(w, "with"));
  const auto change = count_of(view, "change");
  // True when the batch holds this change and nothing else: change 7 with [7] is alone, with [7,
  // 9] it is not. A change without a number counts as alone when the list is empty.
  const bool alone = change ? with == std::vector<uint64_t>{*change} : with.empty();
  std::vector<std::string> texts;
  for (const auto& j : items(jobs)) {
    if (text_of(j, "state") == "queued" || text_of(j, "repo") != text_of(view, "repo")) continue;
    // A job belongs to the batch when it runs on the batch's own head. For a batch of one, jobs
    // filed under the change's branch count too; in a larger batch they would be checks of the
    // change by itself.
    if (text_of(j, "head") == as_text(*unit) || (alone && text_of(j, "move") == text_of(view, "from")))
      texts.push_back(running_check_line(j));
  }
  // Running jobs are named before `unit_state` is looked at, because they say more than the
  // state's one word.
  if (!texts.empty()) return fmt::format("{}: {}", batch, core::joined(texts, ", "));
  const std::string_view state = text_of(w, "unit_state");
  if (state == "red") return batch + ": failed";
  if (state == "green") return batch + ": passed";
  if (state == "judging") return batch + ": being prepared";
  return batch + ": not started yet";
}

std::optional<std::string> ahead_red_text(const std::vector<const Json*>& ahead) {
  // `ahead` is in queue order, so the first red change found is the one nearest the front. Later
  // red ones are not mentioned.
  for (const Json* a : ahead) {
    if (text_in(*a, "wait", "on") != "red") continue;
    const auto n = count_of(*a, "change");
    const std::string name = n ? fmt::format("PR #{}", *n) : html_escape(text_of(*a, "from"));
    const auto failing = texts_of(list_member(wait_of(*a), "failing"));
    if (failing.empty()) return fmt::format("{} ahead of it failing its checks", name);
    return fmt::format("{} ahead of it failing {}", name, code_list_text(failing));
  }
  return std::nullopt;
}


// The WITH part of a batch sentence.
std::string with_part(const Json& view) {
  // `with` lists the batch in order, and this change's index splits it. With [5, 7, 9], change 5
  // reads "the 2 PRs behind it", change 9 "the 2 PRs ahead of it", and change 7 gets one on each
  // side.
  const auto with = numbers_of(list_member(wait_of(view), "with"));
  const uint64_t g = with.size();
  const auto change = count_of(view, "change");
  std::optional<size_t> at;
  if (change)
    for (size_t i = 0; i < with.size(); ++i)
      if (with[i] == *change) {
        at = i;
        break;
      }
  if (!at || *at == 0) {
    // When the change is found at the front, it is taken off the count; when it is not in the list
    // at all, there is nothing to take off and all g entries are other PRs.
    const uint64_t behind = at ? g - 1 : g;
    return behind == 0 ? std::string("on its own") : fmt::format("together with the {} behind it", pr_count_text(behind));
  }
  if (*at + 1 == g) return fmt::format("together with the {} ahead of it", pr_count_text(*at));
  return fmt::format("together with the {} ahead of it and the {} behind it", pr_count_text(*at), g - *at - 1);
}

std::optional<std::string> batch_outlook(const Json& view, uint64_t now) {
  const Json& w = wait_of(view);
  const Json* unit = member(w, "unit");
  // Having no named batch is an answer of its own: the callers then fall back to a sentence about
  // the queue place or a free machine.
  if (!unit || !unit->is_string()) return std::nullopt;
  const std::string to = html_escape(text_of(view, "to"));
  std::string on = to;
  const std::string_view on_text = text_of(view, "on");
  // `on` is read as a target and a commit joined by "@". With "main@0123456789" the sentence names
  // the target and the short form 0123456; without an "@", or with nothing after it, just the
  // target is named.
  if (const size_t at = on_text.find('@'); at != std::string_view::npos && at + 1 < on_text.size())
    on = fmt::format("{} <code>{}</code>", to, short_form(on_text.substr(at + 1)));
  const std::string with = with_part(view);
  const std::string batch = fmt::format("batch <code>{}</code>", short_form(as_text(*unit)));
  const std::string_view state = text_of(w, "unit_state");
  if (state == "red") return fmt::format("failed {} on top of {} ({}).", with, on, batch);
  if (state == "green") return fmt::format("passed {} on top of {} ({}): merging now.", with, on, batch);
  if (state == "judging") {
    // A time is promised only while the batch is being judged and the engine gave an `eta`; the
    // states before and after have wording without one.
    if (auto eta = count_of(w, "eta"))
      return fmt::format("testing {} on top of {} — {}, then it merges.", with, on, eta_left_text(*eta, now));
    return fmt::format("testing {} on top of {}, then it merges.", with, on);
  }
  return fmt::format("to be tested {} on top of {} ({}); the test has not started yet, then it merges.", with, on,
                     batch);
}

// Who approves, as HTML (its handles escaped).
std::string approvers_text(const Json& approval) { return html_escape(ci_owners_text(approval)); }

std::string due_text(uint64_t at, uint64_t now) { return html_escape(due_in_text(at, now)); }

}  // namespace detail_move_panel

// ---- readings ---------------------------------------------------------------------------

std::string wait_reason(const nlohmann::json& view) {
  const std::string_view on = text_in(view, "wait", "on");
  // The engine's own `wait.on` wins over the state. Failing that, "queued" becomes "compute" and
  // "blocked" becomes "parent", so later code has one word for each situation; other states pass
  // through unchanged.
  if (!on.empty()) return std::string(on);
  const Json* state = member(view, "state");
  if (!state || !state->is_string()) return {};
  if (as_text(*state) == "queued") return "compute";
  if (as_text(*state) == "blocked") return "parent";
  return std::string(as_text(*state));
}

std::vector<const nlohmann::json*> alone_verdicts(const nlohmann::json& move_answer) {
  std::vector<const Json*> out;
  for (const auto& v : list_of(move_answer, "verdicts")) {
    const Json* on = member(v, "on");
    // A verdict whose `on` contains " with #" was reached together with other PRs, so its failure
    // may not be this change's. A verdict without a text `on` is kept. The pointers returned lead
    // into `move_answer`, which must stay alive and unmoved.
    if (on && on->is_string() && as_text(*on).find(" with #") != std::string_view::npos) continue;
    out.push_back(&v);
  }
  return out;
}

HeadVerdict head_verdict(const nlohmann::json& move_answer) {
  const auto alone = alone_verdicts(move_answer);
  if (alone.empty()) return HeadVerdict::none;
  const std::string_view head = detail_move_panel::change_head(move_answer);
  const Json* vh = member(*alone.front(), "head");
  // Only the first verdict is consulted, and it counts only if it was given for the current head;
  // after a push the old result reads as none. If the head is not known there is nothing to
  // compare with, and the verdict is accepted.
  if (!head.empty() && (!vh || !vh->is_string() || as_text(*vh) != head)) return HeadVerdict::none;
  return flag_of(*alone.front(), "green") ? HeadVerdict::passed : HeadVerdict::failed;
}

std::pair<std::vector<std::string>, std::vector<std::string>> target_red_lists(const nlohmann::json& move_answer) {
  namespace d = detail_move_panel;
  // `first` holds the checks that failed on this PR by itself, `second` those standing red on the
  // target. They are kept apart so that the page does not blame the PR for the target's failures.
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  const auto alone = alone_verdicts(move_answer);
  if (!alone.empty()) out.first = d::texts_of(d::list_member(*alone.front(), "reds"));
  out.second = standing_check_name(d::list_member(move_answer, "checks"));
  return out;
}

std::optional<std::string> fix_owner_text(const nlohmann::json& move_answer) {
  namespace d = detail_move_panel;
  const Json* work = member(move_answer, "work");
  // Once the work is pushed there is no fix left to own, so the caller gets no value, the same as
  // when no work was ever recorded.
  if (!work || !work->is_object() || flag_of(*work, "pushed")) return std::nullopt;
  std::string subject;
  const std::string_view kind = text_of(*work, "kind");
  if (kind == "rebase" || kind == "conflict") {
    subject = "the rebase";
  } else {
    std::vector<std::string> checks;
    for (const auto& item : list_of(*work, "items"))
      if (const Json* c = member(item, "check"); c && c->is_string()) checks.emplace_back(as_text(*c));
    subject = checks.empty() ? std::string("the fix") : fmt::format("the fix of {}", code_list_text(checks));
  }
  const size_t n = list_of(*work, "attempts").size();
  const std::string attempts = n == 0 ? std::string() : n == 1 ? std::string(" (1 attempt so far)")
                                                               : fmt::format(" ({} attempts so far)", n);
  const Json* by = member(*work, "claimed_by");
  // A text in `claimed_by` is what counts as taken. An unclaimed job still returns a sentence, so
  // callers that need to know whether someone has it must look at `claimed_by` themselves.
  if (by && by->is_string()) return fmt::format("an agent, <b>{}</b>, has {}{}", html_escape(as_text(*by)), subject, attempts);
  return fmt::format("no one has taken {} yet{}", subject, attempts);
}

std::optional<uint64_t> results_eta(const nlohmann::json& move_answer, const nlohmann::json& jobs, uint64_t now) {
  namespace d = detail_move_panel;
  const Json& view = d::view_of(move_answer);
  // The engine's estimate is used as it is. Otherwise the jobs running for this change are taken
  // to run side by side, and the slowest decides: 600 expected with 200 elapsed leaves 400, 300
  // expected with 350 elapsed leaves 0, so the answer is now + 400.
  if (auto eta = count_in(view, "wait", "eta")) return eta;
  std::optional<uint64_t> longest;
  for (const auto& j : items(jobs)) {
    if (!job_running_for_move(view, j)) continue;
    const auto expected = count_of(j, "expected");
    // A job with no expected time, or zero, is left out and not counted as finished. If no job has
    // a usable figure, the result is no estimate.
    if (!expected || *expected == 0) continue;
    const uint64_t elapsed = count_of(j, "elapsed").value_or(0);
    // The comparison comes first because these are unsigned: a job past its expected time would
    // otherwise wrap to an enormous remainder.
    const uint64_t left = elapsed >= *expected ? 0 : *expected - elapsed;
    if (!longest || left > *longest) longest = left;
  }
  if (!longest) return std::nullopt;
  return now + *longest;
}

std::optional<uint64_t> usual_green_to_landed(const nlohmann::json& flow) {
  // The day is preferred, then the week, then the hour. A window is used only if it has samples,
  // so a repo that merged nothing today falls back to its week.
  for (std::string_view name : {"24h", "7d", "1h"}) {
    for (const auto& w : list_of(flow, "windows")) {
      if (text_of(w, "name") != name) continue;
      const Json& g = object_of(w, "green_to_landed");
      const auto n = count_of(g, "n");
      // The first window with samples settles it: if it lacks `p50`, the result is none and the
      // remaining windows are not tried.
      if (n && *n > 0) return count_of(g, "p50");
      break;
    }
  }
  return std::nullopt;
}

std::string code_list_text(const std::vector<std::string>& names) {
  std::vector<std::string> parts;
  for (const auto& n : names) parts.push_back("<code>" + html_escape(n) + "</code>");
  return core::joined(parts, ", ");
}

std::string with_numbers_text(const nlohmann::json& with) {
  std::vector<std::string> parts;
  for (uint64_t n : detail_move_panel::numbers_of(with)) parts.push_back(fmt::format("#{}", n));
  return core::joined(parts, ", ");
}

std::string pr_count_text(uint64_t n) { return n == 1 ? std::string("1 PR") : fmt::format("{} PRs", n); }

std::string eta_left_text(uint64_t time, uint64_t now) {
  // Minutes are rounded up, so 1 second left reads "1 min left" and 61 seconds read "2 min left".
  // The test guards the unsigned subtraction, which would wrap once the time has passed.
  if (now < time) return fmt::format("{} min left", (time - now + 59) / 60);
  return "due now";
}

std::string machine_kind_text(const nlohmann::json& sizes) {
  std::vector<std::string> parts;
  for (const auto& s : detail_move_panel::texts_of(sizes)) parts.push_back(html_escape(s));
  if (parts.empty()) return "a machine";
  const std::string joined = core::joined(parts, " or ");
  const char c = joined.front();
  // "x" is in the list for sizes read out by letter, as in "an xl machine". The article follows
  // the first size alone, so "small or xl" gives "a small or xl machine".
  const bool an = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'x';
  return fmt::format("{} {} machine", an ? "an" : "a", joined);
}

std::vector<std::string> judging_job_texts(const nlohmann::json& jobs, std::string_view repo, std::string_view branch) {
  // `job_running_for_move` wants a view, so a small one with just the repo and branch stands in;
  // it has no change number to offer for matching.
  const nlohmann::json view{{"repo", repo}, {"from", branch}};
  std::vector<std::string> out;
  for (const auto& j : items(jobs))
    if (job_running_for_move(view, j)) out.push_back(running_check_line(j));
  return out;
}

const nlohmann::json* first_queued_job(const nlohmann::json& jobs, std::string_view repo, std::string_view branch) {
  // Returns a pointer into `jobs`, null when none is queued; the caller uses it at once for the
  // place in line.
  for (const auto& j : items(jobs))
    if (job_queued_for_move(repo, branch, j)) return &j;
  return nullptr;
}

std::string cause_text(const nlohmann::json& cause) {
  const std::string s = html_escape(reason_sentence(text_of(cause, "cause")));
  const auto checks = detail_move_panel::texts_of(detail_move_panel::list_member(cause, "checks"));
  if (checks.empty()) return s;
  return fmt::format("{} (holds {})", s, code_list_text(checks));
}

// The text is cut to 7 bytes before it is escaped. The other order could cut an entity in half and
// would count the escape's own characters.
std::string short_form(std::string_view text) { return html_escape(byte_prefix(text, 7)); }

std::string unit_start_suffix(std::optional<std::string_view> unit) {
  // This suffix and the next two bring their own leading space or comma and are empty without a
  // value, so a sentence can join them in a row and stay well formed whichever are missing.
  return unit ? fmt::format(" to start batch <code>{}</code>", short_form(*unit)) : std::string();
}

std::string line_place_suffix(std::optional<uint64_t> position) {
  return position ? fmt::format(", {} in line", ordinal_text(*position)) : std::string();
}

std::string since_arrived_suffix(std::optional<uint64_t> secs) {
  return secs ? fmt::format(", {} since it arrived", format_secs_short(*secs)) : std::string();
}

bool is_item_of_move(const nlohmann::json& view, const nlohmann::json& item) {
  // A view with a number is matched by it alone: a branch name may have
  // carried an earlier PR too.
  const Json* change = member(view, "change");
  if (change && as_count(*change)) {
    const Json* theirs = member(item, "change");
    // An item that has no number does not match a numbered view, even when their branches agree.
    return theirs && *theirs == *change;
  }
  return text_of(item, "branch") == text_of(view, "from");
}

// ---- the rows ---------------------------------------------------------------------------

std::string waiting_on_text(const nlohmann::json& move_answer, const std::vector<const nlohmann::json*>& ahead,
                            const nlohmann::json& jobs) {
  namespace d = detail_move_panel;
  const Json& v = d::view_of(move_answer);
  // The landed state is tested before the view's shape: an answer may still carry a view after the
  // merge, or carry only the `landed` record, and both have to say the same.
  if (text_of(v, "state") == "landed") return "nothing: it merged.";
  if (!v.is_object())
    return member(move_answer, "landed") && member(move_answer, "landed")->is_object()
               ? "nothing: it merged."
               : "nothing: no PR is open on this branch.";
  const Json& w = d::wait_of(v);
  const std::string to = html_escape(text_of(v, "to"));
  // The engine's own words serve as the fallback at the end and for the reasons that have no
  // sentence of their own here.
  const std::string why = text_of(v, "why").empty()
                              ? std::string("nothing Halvorix has named yet")
                              : fmt::format("in Halvorix's words: {}", html_escape(text_of(v, "why")));
  const std::string causes = d::causes_text(v);
  const std::string r = wait_reason(v);
  const auto unit = d::unit_text(v, jobs);
  if (r.empty() || r == "fix" || r == "early" || r == "again" || r == "first" || r == "waiting")
    return causes.empty() ? why : causes;
  if (r == "compute") {
    // From most to least specific: named causes, then an incident that pauses judging, and only
    // then the wait for a machine, which would mislead if a free machine could not help.
    if (!causes.empty()) return causes;
    // Judging is paused there: no machine frees it, the incident's end does.
    if (auto paused = incident_pause_text(v)) return html_escape(*paused);
    const Json* u = member(w, "unit");
    const Json* job = first_queued_job(jobs, text_of(v, "repo"), text_of(v, "from"));
    return fmt::format("{}{}{}{}; no start time is known yet", machine_kind_text(d::list_member(w, "sizes")),
                       unit_start_suffix(u && u->is_string() ? std::optional<std::string_view>(as_text(*u))
                                                             : std::nullopt),
                       line_place_suffix(job ? queue_position(*job) : std::nullopt),
                       since_arrived_suffix(longest_queued_wait(v, jobs)));
  }
  if (r == "judging") {
    const auto texts = judging_job_texts(jobs, text_of(v, "repo"), text_of(v, "from"));
    return texts.empty() ? std::string("its checks to start") : "its checks: " + core::joined(texts, ", ");
  }
  // A failing change further ahead is named first because it can hold up everything behind it; the
  // batch text is then joined on. With neither, the row just says that its turn has to come.
  if (r == "train") {
    if (auto red = d::ahead_red_text(ahead)) return then_join(*red, unit);
    return unit ? *unit : turn_text();
  }
  if (r == "bisect") {
    const auto failing = d::texts_of(d::list_member(w, "failing"));
    const std::string x = failing.empty()
                              ? std::string("finding which PR tested with it fails")
                              : fmt::format("finding which PR tested with it fails {}", code_list_text(failing));
    return then_join(x, unit);
  }
  if (r == "red") {
    auto [reds, standing] = target_red_lists(move_answer);
    auto failing = d::texts_of(d::list_member(w, "failing"));
    // The wait's list is the more current one; the verdict's reds are used only if it is empty,
    // and if both are, the sentence does without check names.
    if (failing.empty()) failing = reds;
    const std::string fix = failing.empty() ? std::string("a fix: its checks fail on this PR")
                                            : fmt::format("a fix: {} fails on this PR", code_list_text(failing));
    const std::string also =
        standing.empty() ? std::string()
                         : fmt::format(" ({} fails on {} too: not this PR's)", code_list_text(standing), to);
    const auto owner = fix_owner_text(move_answer);
    // The note that a person is needed is added when no work is recorded and when the work has no
    // taker. An agent that has claimed it removes the note, and the row names the agent instead.
    if (!owner) return needs_person_note(fix) + also;
    const Json* by = member(object_of(move_answer, "work"), "claimed_by");
    if (by && by->is_string()) return fmt::format("{}{}; {}", fix, also, *owner);
    return fmt::format("{}{}; {}", needs_person_note(fix), also, *owner);
  }
  if (r == "target") {
    const auto standing = target_red_lists(move_answer).second;
    if (standing.empty()) return fmt::format("{} itself to pass its checks", to);
    return fmt::format("{} itself failing {}: fixed on {} first", to, code_list_text(standing), to);
  }
  if (r == "conflict") {
    const std::string x = fmt::format(
        "conflict in {}", code_list_text(d::texts_of(d::list_member(object_of(move_answer, "conflict"), "files"))));
    const auto owner = fix_owner_text(move_answer);
    const Json* by = member(object_of(move_answer, "work"), "claimed_by");
    // Only a claimed rebase is mentioned. Unlike the red case, work nobody has taken is not
    // spelled out; the row falls back to the note that a person is needed.
    if (owner && by && by->is_string()) return fmt::format("{}; {}", x, *owner);
    return needs_person_note(x);
  }
  if (r == "approval") {
    // The link leads to the section that `approval_panel` writes with the id "approval", so it is
    // offered only when the wait has an approval record.
    if (const Json* a = member(w, "approval"); a && a->is_object())
      return needs_person_note(fmt::format("approval by {} · <a href=\"#approval\">approve it below</a>",
                                         d::approvers_text(*a)));
    if (auto rest = d::changed_checks(v))
      return needs_person_note(fmt::format("a .ci/ code owner's approval: it changes checks: {}", html_escape(*rest)));
    return needs_person_note("a reviewer's approval");
  }
  if (r == "parent") {
    const std::string with = with_numbers_text(d::list_member(w, "with"));
    if (!with.empty()) return fmt::format("PR {} to merge first (it is stacked on it)", with);
    return "the PR it is stacked on to merge first";
  }
  if (r == "ahead")
    return fmt::format("{} ahead of it to merge first (it conflicts with them), or a rebase onto them",
                       with_numbers_text(d::list_member(w, "with")));
  if (r == "superseded") {
    const auto with = d::numbers_of(d::list_member(w, "with"));
    // Only the first number is named as the carrier, which is also the one `where_this_pr_stands`
    // looks up for the Merge row.
    if (with.empty()) return "nothing: another PR carries it.";
    return fmt::format("PR #{} to merge (it carries this one)", with.front());
  }
  if (r == "green" || r == "landing") return "nothing: it is merging now.";
  if (r == "hold") return needs_person_note("removing the hold label");
  if (r == "draft") return needs_person_note("marking it ready for review");
  if (r == "paused") return needs_person_note("resuming its repo");
  if (r == "event") return fmt::format("an event's failing check on {} to be fixed", to);
  if (r == "engine") return "Halvorix's update to finish";
  if (r == "debounce") return "pushes to settle before its checks start";
  // A reason this function does not know still gets an answer, so a newer engine's word shows as
  // the engine's own explanation and not as an empty row.
  return why;
}

MergeOutlook merge_outlook(const nlohmann::json& move_answer, bool in_queue, uint64_t ahead, uint64_t now) {
  namespace d = detail_move_panel;
  const Json& v = d::view_of(move_answer);
  const Json* landed = member(move_answer, "landed");
  const bool has_landed = landed && landed->is_object();
  // A change counts as landed by its state, or by having a `landed` record once no view is left.
  // An open view with an older landing on the same branch therefore still goes through the reasons
  // below.
  if (text_of(v, "state") == "landed" || (!v.is_object() && has_landed)) {
    std::string to(text_of(v, "to"));
    if (to.empty() && has_landed) to = std::string(text_of(*landed, "to"));
    std::string when;
    if (has_landed)
      if (auto at = count_of(*landed, "at")) when = " " + format_ago(*at, now);
    return {fmt::format("merged into {}{}.", html_escape(to), when), std::nullopt, "landed", std::nullopt};
  }
  // The presence of verdicts is all that separates "was checked before" from "has checked none";
  // both end in the word "closed" and a label, so no time is given for them later.
  if (!v.is_object())
    return {list_of(move_answer, "verdicts").empty()
                ? "not open: no PR is open on this branch, and Halvorix has checked none on it."
                : "not open now: it was checked before, and no PR is open on this branch.",
            std::nullopt, "closed", std::string("no PR is open")};
  const Json& w = d::wait_of(v);
  const std::string to = html_escape(text_of(v, "to"));
  const auto position = count_of(w, "position");
  uint64_t a = 0;
  // The caller's count comes from the queue list itself and is preferred. Otherwise the 1-based
  // position is turned into a count of PRs ahead: position 3 means 2 ahead, and 0 is held at 0 so
  // that the unsigned value does not wrap.
  if (in_queue) a = ahead;
  else if (position) a = *position > 0 ? *position - 1 : 0;
  const std::string qp = queue_place(text_of(v, "to"), a);
  const auto unit = d::batch_outlook(v, now);
  const std::string r = wait_reason(v);
  MergeOutlook out;
  // The reason is the default word, and branches below replace it where the later rows need
  // another. `results_and_merged_text` compares it with "landed", "train", "bisect", "judging" and
  // "compute", so a renamed word has to change there too.
  out.word = r;
  const auto with = with_numbers_text(d::list_member(w, "with"));
  if (r == "red") {
    out.merge = position ? "not yet: its checks fail on top of the PRs ahead of it, so it leaves the merge queue."
                         : "not until its checks pass.";
    // A re-run is said only where this build runs one (the move page offers it).
    out.then = op_answered("rejudge") ? "A new push or a re-run checks it again." : "A new push checks it again.";
    // The word is "agent" as soon as unpushed work is on record, whether or not it has been
    // claimed, because `fix_owner_text` gives a sentence in both cases.
    out.word = fix_owner_text(move_answer) ? "agent" : "red";
    // A label means that no time can be promised: wherever the results or merge row would give
    // one, it prints "no time yet" followed by this text.
    out.label = "it needs a fix first";
    return out;
  }
  if (r == "train") {
    // The batch sentence is exact, so it goes first; the queue place is the next best thing to
    // say. These branches return at once, which keeps the extra line about the queue place at the
    // end from repeating it.
    out.merge = unit ? *unit : queue_place_then_merges(text_of(v, "to"), a);
    return out;
  }
  if (r == "bisect") {
    out.merge = unit ? fmt::format("{} One PR tested with it fails; Halvorix is finding which, and it merges with the "
                                   "PRs that pass.",
                                   *unit)
                     : queue_place_sentence(text_of(v, "to"), a);
    return out;
  }
  if (r == "compute") {
    out.merge = unit ? *unit
                : incident_pause_text(v)
                    ? std::string("its checks start once the infra incident clears, then it merges if they pass.")
                    : free_machine_text();
    return out;
  }
  // The reasons from here on share the ending after the chain, so a change that also has a place
  // in the queue gets a `then` line about it.
  if (r == "hold") {
    out.merge = "not while the hold label is on it: its checks passed.";
    out.label = "it is held by a label";
  } else if (r == "ahead") {
    out.merge = fmt::format("not yet: it conflicts with {} ahead of it in the merge queue into {}; it merges once they "
                            "merge or it is rebased onto them.",
                            with, to);
    out.label = "it waits on the PRs ahead";
  } else if (r == "draft") {
    out.merge = "not while it is a draft: its checks run once it is marked ready for review.";
    out.label = "it is a draft";
  } else if (r == "event") {
    out.merge = fmt::format("not while an event's failing check holds merges into {}.", to);
    out.label = "an event holds the target";
  } else if (r == "green") {
    out.merge = fmt::format("merging into {}: its checks passed.", to);
  } else if (r == "conflict") {
    out.merge = fmt::format("not until its conflict with {} is fixed by a rebase.", to);
    out.word = fix_owner_text(move_answer) ? "agent" : "conflict";
    out.label = "it needs a rebase first";
  } else if (r == "approval") {
    // From the most to the least detailed source: the approval record with its approvers, then the
    // engine's "changes checks" explanation, then a general sentence.
    if (const Json* ap = member(w, "approval"); ap && ap->is_object())
      out.merge = fmt::format("once {} approves this head: its checks passed.", d::approvers_text(*ap));
    else if (auto rest = d::changed_checks(v))
      out.merge = fmt::format("once a .ci/ code owner approves it: it changes checks: {}.", html_escape(*rest));
    else
      out.merge = "once a reviewer approves it: its checks passed.";
    out.word = "reviewer";
    out.label = "it needs an approval";
  } else if (r == "debounce") {
    out.merge = "after pushes settle and its checks pass.";
  } else if (r == "superseded") {
    out.merge = "not on its own: another PR carries it.";
    out.label = "another PR carries it";
  } else if (r == "target") {
    out.merge = fmt::format("not yet: {} itself fails its checks; nothing of this PR's fails, and it merges once {} is "
                            "fixed.",
                            to, to);
    out.label = "the target fails its checks";
  } else if (r == "parent") {
    out.merge = fmt::format("after {} merges.", with.empty() ? std::string("the PR it is stacked on")
                                                             : fmt::format("{}, the PR it is stacked on,", with));
    out.label = "it waits on the PR under it";
  } else if (r == "paused") {
    out.merge = "not while its repo is paused.";
    out.label = "its repo is paused";
  } else if (r == "engine") {
    out.merge = "after Halvorix's update finishes and its checks pass.";
  } else if (r == "landing") {
    out.merge = fmt::format("merging into {} now: its checks passed.", to);
  } else if (r == "judging") {
    out.merge = "after its checks pass: they are running now.";
  } else {
    // An unknown reason becomes "other" and has no label, so the time rows are still worked out
    // from whatever verdict or estimate exists.
    out.word = "other";
    out.merge = text_of(v, "why").empty() ? std::string("Halvorix has said nothing of it yet.")
                                          : fmt::format("in Halvorix's words: {}.", html_escape(text_of(v, "why")));
  }
  // Nothing is added at the head of the queue, or when the change has no position there, since
  // `qp` would then say nothing useful.
  if (position && a > 0) out.then = fmt::format("It is {}.", qp);
  return out;
}

std::string checks_on_pr_text(const nlohmann::json& move_answer, const nlohmann::json& jobs) {
  namespace d = detail_move_panel;
  const Json& v = d::view_of(move_answer);
  const Json* landed = member(move_answer, "landed");
  if (!v.is_object() && !(landed && landed->is_object())) return "no PR on this branch";
  const std::string_view head = d::change_head(move_answer);
  const auto alone = alone_verdicts(move_answer);
  if (!alone.empty()) {
    // Just the first verdict on the PR by itself is shown; results from batches have their own
    // rows.
    const Json& f = *alone.front();
    std::string chip;
    if (flag_of(f, "green")) {
      chip = chip_html("green", "✓ passed");
    } else {
      chip = chip_html("red", "✗ failed");
      const auto reds = d::texts_of(d::list_member(f, "reds"));
      if (!reds.empty()) chip = fmt::format("{} on {}", chip, code_list_text(reds));
    }
    const std::string at = fmt::format(" (head <code>{}</code>)", short_form(text_of(f, "head")));
    // Results for the current head stand alone. If the head has moved on, they are still shown but
    // marked as an older head's, with the new head named as having none yet.
    if (head.empty() || head == text_of(f, "head")) return chip + at;
    return fmt::format("{}{} {} <span class=dim>its head now, <code>{}</code>, has no results of its own yet</span>",
                       chip, at, chip_html("wait", "older head"), short_form(head));
  }
  const std::string suffix = head.empty() ? std::string() : fmt::format(" (head <code>{}</code>)", short_form(head));
  // With no verdict, a running job is the only sign of progress. `jobs` is null when the caller
  // did not fetch it, and then the row says that there are no results yet.
  if (!judging_job_texts(jobs, text_of(v, "repo"), text_of(v, "from")).empty())
    return chip_html("run", "running") + suffix;
  return chip_html("wait", "no results yet") + suffix;
}

std::pair<std::string, std::string> results_and_merged_text(const nlohmann::json& move_answer,
                                                            const MergeOutlook& outlook,
                                                            std::optional<uint64_t> eta,
                                                            std::optional<uint64_t> green_to_landed,
                                                            std::optional<uint64_t> waited, uint64_t now) {
  namespace d = detail_move_panel;
  const Json& v = d::view_of(move_answer);
  const Json& w = d::wait_of(v);
  const HeadVerdict h = head_verdict(move_answer);
  if (outlook.word == "landed") {
    const Json& l = object_of(move_answer, "landed");
    std::string merged = "merged";
    if (auto at = count_of(l, "at")) {
      const Json* commit = member(l, "commit");
      merged = commit && commit->is_string()
                   ? fmt::format("merged {} into {} as <code>{}</code>", format_ago(*at, now),
                                 html_escape(text_of(l, "to")), short_form(as_text(*commit)))
                   : fmt::format("merged {}", format_ago(*at, now));
    }
    // The changes that landed with it in the same commit.
    std::vector<uint64_t> others;
    const auto own = count_of(l, "change") ? count_of(l, "change") : count_of(v, "change");
    for (uint64_t n : d::numbers_of(d::list_member(l, "batch")))
      if (n != own) others.push_back(n);
    if (!others.empty()) {
      std::string list;
      for (uint64_t n : others) list += fmt::format("{}#{}", list.empty() ? "" : ", ", n);
      merged += fmt::format(", in one batch with {}", list);
    }
    // A landed change without a usable verdict is reported as passed; only a failed verdict for
    // its own head changes that.
    return {h == HeadVerdict::failed ? "failed" : "passed", merged};
  }
  const Json* unit = member(w, "unit");
  const std::string_view unit_state = text_of(w, "unit_state");
  // A batch that is named but in none of the three known states has not started. This has to come
  // before the verdict test, because an earlier pass of the PR alone says nothing about the batch
  // now awaited.
  if (unit && unit->is_string() && unit_state != "red" && unit_state != "green" && unit_state != "judging") {
    const std::string x = waited ? fmt::format("not started: in line for compute, {} since it arrived",
                                               format_secs_short(*waited))
                                 : std::string("not started yet");
    std::string results = x;
    // The estimate is turned into a duration, since the clock starts only with the batch: 90
    // seconds ahead gives (90 + 59) / 60, so "about 2 min once started". A time already past is
    // left out.
    if (auto e = count_of(w, "eta"); e && now < *e)
      results = fmt::format("{}; about {} min once started", x, (*e - now + 59) / 60);
    return {results, outlook.label ? fmt::format("no time yet: {}", *outlook.label)
                                   : std::string("not known yet: its batch has not started")};
  }
  const std::string& word = outlook.word;
  const bool busy = word == "train" || word == "bisect" || word == "judging";
  // While a batch or the PR's checks are under way, or waiting for compute, an older verdict is
  // not the result being waited for, so the estimate is shown in its place.
  const bool use_verdict = h != HeadVerdict::none && !busy && word != "compute";
  std::string results;
  if (use_verdict) {
    const auto alone = alone_verdicts(move_answer);
    const uint64_t at = count_of(*alone.front(), "at").value_or(0);
    results = fmt::format("{} {}", h == HeadVerdict::passed ? "passed" : "failed", format_ago(at, now));
  } else if (eta) {
    results = fmt::format("expected {}", d::due_text(*eta, now));
  } else if (outlook.label) {
    results = fmt::format("no time yet: {}", *outlook.label);
  } else {
    results = "not known yet: its checks have not started";
  }
  std::string merged;
  if (outlook.label) {
    merged = fmt::format("no time yet: {}", *outlook.label);
  } else if (!v.is_object()) {
    merged = "—";
  } else {
    std::optional<uint64_t> base;
    // The usual delay is counted from the moment the checks pass: now if they already have, else
    // the expected time of the results. With results due at 1000 and a usual delay of 300, the
    // merge is expected at 1300.
    if (h == HeadVerdict::passed && !busy) base = now;
    else if (eta) base = eta;
    if (!base) merged = "not known yet: after its check results";
    else if (green_to_landed)
      merged = fmt::format("expected {} <span class=dim>(its check results, then the usual {} from passing to "
                           "merged)</span>",
                           d::due_text(*base + *green_to_landed, now), html_escape(format_secs_short(*green_to_landed)));
    else
      merged = "after its check results; no merge time is learned here yet";
  }
  return {results, merged};
}

std::optional<std::string> live_text(const nlohmann::json& unshipped, const nlohmann::json& view, bool merged,
                                     std::optional<uint64_t> merge_time, uint64_t now) {
  const Json& repos = object_of(unshipped, "repos");
  const Json* entry = member(repos, text_of(view, "repo"));
  // Before the merge, a repo without a release entry has nothing to say and the row is dropped.
  // After it the code goes on with an empty entry, finds no item, and answers "live".
  if (!merged && (!entry || entry->is_null())) return std::nullopt;
  static const Json empty = Json::object();
  const Json& e = entry && entry->is_object() ? *entry : empty;
  const Json* item = nullptr;
  for (const auto& it : list_of(e, "items"))
    if (is_item_of_move(view, it)) {
      item = &it;
      break;
    }
  // An item already being released has fewer legs ahead of it, so the flag is passed on when the
  // legs to add up are chosen.
  const bool releasing = item && text_of(*item, "stage") == "releasing";
  // The legs' sums, known while every leg so far gave its figure.
  uint64_t p50 = 0, p90 = 0;
  bool has_p50 = true, has_p90 = true;
  size_t legs = 0;
  static const Json no_legs;
  const Json* all_legs = member(object_of(e, "eta"), "legs");
  for (const Json* leg : eta_legs_after_merge(all_legs ? *all_legs : no_legs, releasing)) {
    ++legs;
    const auto a = count_of(*leg, "p50_secs"), b = count_of(*leg, "p90_secs");
    // One leg without a figure turns its flag off for good, because a partial sum would understate
    // the time. Legs of 600/900 and 300/none give a p50 of 900 seconds and no worst case.
    has_p50 = has_p50 && a.has_value();
    if (has_p50) p50 += a.value_or(0);
    has_p90 = has_p90 && b.has_value();
    if (has_p90) p90 += b.value_or(0);
  }
  // With no legs the sum would be 0 and read as an instant release, so it is treated as not
  // measured.
  if (legs == 0) has_p50 = false;
  std::optional<std::string> window;
  // The worst case is printed only when it exceeds the usual time; with equal figures it would add
  // nothing.
  if (has_p50)
    window = has_p90 && p90 > p50 ? fmt::format("about {} (at worst {})", format_secs_short(p50), format_secs_short(p90))
                                  : fmt::format("about {}", format_secs_short(p50));
  if (merged) {
    // A merged change that is no longer among the unshipped items has gone out, so its absence is
    // the sign that it is live.
    if (!item) return std::string("live");
    const std::string x = fmt::format("{}, next {}: {}", html_escape(text_of(*item, "state")),
                                      html_escape(text_of(*item, "to")),
                                      html_escape(text_in(*item, "blocks", "why")));
    if (window) return fmt::format("{} · live in {}", x, *window);
    return x + " <span class=dim>(promotion and release times are not measured here yet)</span>";
  }
  if (!window) return std::string("after it merges; promotion and release times are not measured here yet");
  if (merge_time)
    return fmt::format("expected {} <span class=dim>(merged, then promotion and release take {} here)</span>",
                       html_escape(due_in_text(*merge_time + p50, now)), *window);
  return fmt::format("after it merges, promotion and release take {} here", *window);
}

std::string queue_car(const nlohmann::json& view, std::string_view repo, bool front) {
  const auto n = count_of(view, "change");
  // The PR's title, when it has one, shows on hover.
  const std::string_view title = text_of(view, "title");
  return fmt::format("<a class=\"car{}\" href=\"{}\"{}><b>{}</b> {}</a>", front ? " front" : "",
                     move_link(repo, text_of(view, "from")),
                     title.empty() ? std::string() : " title=\"" + html_escape(title) + "\"",
                     n ? fmt::format("#{}", *n) : std::string(), html_escape(text_of(view, "from")));
}

std::string superseding_change_text(uint64_t number, const nlohmann::json* answer, std::string_view repo) {
  namespace d = detail_move_panel;
  static const Json null_value;
  // `answer` is null when the carrying change could not be found or read; every field then reads
  // as empty, and the result is a bare number without link or status.
  const Json& s = answer ? d::view_of(*answer) : null_value;
  const std::string_view from = text_of(s, "from");
  const std::string link = from.empty() ? fmt::format("#{}", number)
                                        : fmt::format("<a href=\"{}\">#{}</a>", move_link(repo, from), number);
  std::string status;
  const std::string_view state = text_of(s, "state");
  if (state == "red") {
    status = "now failing its checks";
    for (const auto& v : list_of(answer ? *answer : null_value, "verdicts")) {
      const Json* on = member(v, "on");
      // Skips verdicts shared with other PRs, by the same test as `alone_verdicts`, then stops at
      // the first one left, so an older verdict's reds are not taken for current ones.
      if (on && on->is_string() && as_text(*on).find(" with #") != std::string_view::npos) continue;
      const auto reds = d::texts_of(d::list_member(v, "reds"));
      if (!reds.empty()) status = "now red on " + code_list_text(reds);
      break;
    }
  } else if (state == "green" || state == "landing") {
    status = "its checks passed";
  } else if (state == "draft") {
    status = "a draft";
  } else if (state == "landed") {
    status = "merged into " + html_escape(text_of(s, "to"));
  } else if (state == "judging") {
    status = "being tested now";
  } else if (state == "queued" || state == "waiting") {
    // Both states can occur in or out of the queue, and having a position is what tells them
    // apart.
    status = count_in(s, "wait", "position") ? "now in the merge queue" : "waiting to be tested";
  } else if (state == "conflict") {
    status = "now in conflict with " + html_escape(text_of(s, "to"));
  }
  // A state without wording above, or no state at all, leaves out the brackets.
  if (status.empty()) return fmt::format("will merge with {}, which carries it.", link);
  return fmt::format("will merge with {} ({}).", link, status);
}

std::string where_this_pr_stands(const PageCtx& ctx, std::string_view repo, std::string_view branch,
                                 const nlohmann::json& move_answer, std::string_view target, nlohmann::json& jobs_out) {
  namespace d = detail_move_panel;
  const Json& v = d::view_of(move_answer);
  const Json& w = d::wait_of(v);
  const std::string state(text_of(v, "state"));
  const uint64_t now = ctx.now;

  // 1. The queue list and the change's place in it.
  std::vector<const Json*> queue;
  std::optional<size_t> place;
  // Declared out here because `queue` and `ahead` hold pointers into it until the rows are built.
  // The answer is moved in before any pointer is taken, and it must not be changed afterwards.
  Json moves;
  // The full list is fetched only for a change that has a position; the others are spared the
  // call.
  if (count_of(w, "position")) {
    if (auto answer = ctx.call("moves", Json::object()); answer && answer->is_array()) {
      moves = std::move(*answer);
      for (const auto& m : moves)
        if (queue_member_test(repo, target, m)) queue.push_back(&m);
      // The op's order is not relied on: the index found next is used as the number of PRs ahead,
      // so the list has to be sorted first.
      order_by_wait_position(queue);
      for (size_t i = 0; i < queue.size(); ++i)
        if (text_of(*queue[i], "from") == branch) {
          place = i;
          break;
        }
    }
    // If the branch is not in the list, the list is of no use for this change; without a `place`
    // the queue rows are left out, and the outlook falls back to the position.
    if (!place) queue.clear();
  }
  // 2. The jobs, while the change is on its way to its results.
  jobs_out = nullptr;
  if (state == "queued" || state == "judging" || state == "waiting")
    if (auto answer = ctx.call("jobs", Json::object())) jobs_out = std::move(*answer);
  // 3. The usual time from passing to merged.
  std::optional<uint64_t> flow_figure;
  // This and the other side calls are optional: when one fails, its row loses a figure or is left
  // out, and the rest of the table is still drawn.
  if (auto flow = ctx.call("flow", Json{{"repo", repo}})) flow_figure = usual_green_to_landed(*flow);
  // 4-5. The merge, or the change that carries this one.
  MergeOutlook outlook = merge_outlook(move_answer, place.has_value(), place.value_or(0), now);
  std::string merge = outlook.merge;
  if (text_of(w, "on") == "superseded") {
    const auto with = d::numbers_of(d::list_member(w, "with"));
    if (!with.empty()) {
      const uint64_t n = with.front();
      std::optional<Json> carrier;
      if (auto all = ctx.call("moves", Json::object()))
        for (const auto& m : items(*all))
          if (text_of(m, "repo") == repo && count_of(m, "change") == n) {
            if (auto answer = ctx.call("move", Json{{"repo", repo}, {"from", text_of(m, "from")}}))
              carrier = std::move(*answer);
            break;
          }
      merge = superseding_change_text(n, carrier ? &*carrier : nullptr, repo);
    }
  }
  std::vector<const Json*> ahead;
  // Takes the entries before this change, so with `place` 2 it holds indexes 0 and 1. It stays
  // empty when there is no place, which `waiting_on_text` reads as nothing ahead.
  if (place) ahead.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(*place));

  std::vector<KvRow> rows;
  rows.push_back({"Checks on this PR", checks_on_pr_text(move_answer, jobs_out)});
  rows.push_back({"Merge", merge});
  rows.push_back({"Waiting on", waiting_on_text(move_answer, ahead, jobs_out)});
  if (outlook.then) rows.push_back({"Then", *outlook.then});
  if (place) {
    // `place` counts from 0, so it is the number of PRs ahead as it stands and needs 1 added to be
    // shown as a position: index 1 of 4 reads as second of 4, with 1 PR ahead.
    const uint64_t p = *place;
    const std::string ahead_text = p == 0 ? std::string("no PR ahead of it")
                                   : p == 1 ? std::string("1 PR ahead of it")
                                            : fmt::format("{} PRs ahead of it", p);
    rows.push_back({"Merge queue", fmt::format("{} of {} into {} · {}", ordinal_text(p + 1), queue.size(),
                                               html_escape(target), ahead_text)});
    if (p > 0) {
      std::vector<std::string> cars;
      for (size_t i = 0; i < ahead.size(); ++i) cars.push_back(queue_car(*ahead[i], repo, i == 0));
      rows.push_back({"Ahead of it", "<div class=\"cars bare\">" + core::joined(cars, "<span class=to>→</span>") + "</div>"});
    }
  }
  const auto eta = results_eta(move_answer, jobs_out, now);
  auto [results, merged] = results_and_merged_text(move_answer, outlook, eta, flow_figure, longest_queued_wait(v, jobs_out), now);
  const Json* unit = member(w, "unit");
  // The row is renamed when a batch is named, because the results awaited are then the batch's and
  // not those of the PR alone.
  rows.push_back({unit && unit->is_string() ? "Batch results" : "Check results", results});
  rows.push_back({"Merged", merged});
  if (auto unshipped = ctx.call("unshipped", Json{{"repo", repo}})) {
    const auto again = results_eta(move_answer, jobs_out, now);
    // Both figures are needed; with either missing, `live_text` gives a duration counted from the
    // merge and no expected moment.
    const std::optional<uint64_t> merge_time =
        again && flow_figure ? std::optional<uint64_t>(*again + *flow_figure) : std::nullopt;
    if (auto live = live_text(*unshipped, v, outlook.word == "landed", merge_time, now)) rows.push_back({"Live", *live});
  }
  // `first` and `held` exclude each other here: a change that does go first shows its reason, and
  // only otherwise is a prioritized change explained as held back by the budget.
  if (const Json* first = member(v, "first"); first && first->is_string()) {
    rows.push_back({"Goes first", html_escape(as_text(*first))});
  } else if (!text_of(v, "held").empty()) {
    rows.push_back({"Goes first", fmt::format("not now: prioritized, but this repo's going-first budget is in use "
                                              "<span class=dim>({})</span>",
                                              html_escape(text_of(v, "held")))});
  }
  // The engine's own text is tucked into a closed block, as the rows above already put it in
  // plainer words. It is left out while the change waits for compute.
  if (!text_of(v, "why").empty() && outlook.word != "compute")
    rows.push_back({"In detail", "<details><summary class=dim>In Halvorix's words</summary>" +
                                     html_escape(text_of(v, "why")) + "</details>"});
  return panel_head("Where this PR stands") + kv_table(rows);
}

}  // namespace halvorix::ui
