/*
 * Turns one move record into its place in the merge queue and an explanation of what holds it.
 * wait_reason derives a kind and a general sentence from the record alone; the kind then selects
 * rank, section and chip. blocker_detail starts from that result and swaps in a more exact
 * sentence where job progress or the other moves allow it, leaving the kind untouched. Sentences
 * are HTML, so text taken from records is escaped as it is added and must not be escaped again
 * later.
 */
#include "ui/queue/queue_places.hpp"

#include <array>

#include <fmt/core.h>

#include "ui/queue/change_orders.hpp"
#include "ui/changes/wait_sentence.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"

namespace halvorix::ui {

namespace detail_queue_places {

struct KindRow {
  std::string_view kind;
  int order;
  int section;
  std::string_view chip_kind;
  std::string_view chip_text;
};

// The last row doubles as the fallback of kind_row, so `waiting` must stay last. Sections are 0, 1
// and 2 as blocker_section describes them.
constexpr std::array<KindRow, 13> kKinds{{
    {"red", 0, 1, "red", "failing"},
    {"conflict", 1, 1, "red", "conflict"},
    {"reviewer", 2, 1, "wait", "needs review"},
    {"blocked", 3, 1, "wait", "blocked"},
    {"hold", 4, 1, "wait", "on hold"},
    {"event", 5, 1, "red", "held by an event"},
    {"paused", 6, 1, "wait", "paused"},
    {"draft", 7, 2, "wait", "draft"},
    {"green", 6, 0, "green", "passed"},
    {"compute", 6, 0, "wait", "waiting for compute"},
    {"judging", 6, 0, "run", "testing on its own"},
    {"opening", 6, 0, "wait", "opening"},
    {"waiting", 6, 0, "wait", "not in the queue"},
}};

// An unlisted kind gets the `waiting` row: section 0 and the chip "not in the queue".
const KindRow& kind_row(std::string_view kind) {
  for (const auto& row : kKinds)
    if (row.kind == kind) return row;
  return kKinds.back();
}

// Entries that are not unsigned numbers are skipped, so the result can be empty even when the list
// is not.
std::vector<uint64_t> with_numbers(const nlohmann::json& move) {
  std::vector<uint64_t> out;
  for (const auto& e : list_of(object_of(move, "wait"), "with"))
    if (auto n = as_count(e)) out.push_back(*n);
  return out;
}

}  // namespace detail_queue_places

bool in_no_queue(const nlohmann::json& move) {
  const std::string_view state = text_of(move, "state");
  return state == "gone" || state == "superseded" || state == "landed";
}

bool in_queue_proper(const nlohmann::json& move) {
  const nlohmann::json& wait = object_of(move, "wait");
  // A position settles it, whatever the state says. Without one, the change needs a `first`, one
  // of four states, and no wait beyond testing: a green change waiting on `approval` is outside.
  if (count_of(wait, "position")) return true;
  const std::string_view state = text_of(move, "state");
  const std::string_view on = text_of(wait, "on");
  return !text_of(move, "first").empty() &&
         (state == "green" || state == "queued" || state == "judging" || state == "waiting") &&
         (on.empty() || on == "judging" || on == "compute");
}

// `wait`.`on` decides, and the state steps in only when that is empty. Two states are renamed to
// the matching wait word: `queued` reads as `compute` and `blocked` as `parent`. Other states,
// such as `red` or `draft`, are used directly.
Blocker wait_reason(const nlohmann::json& move, std::string_view target) {
  const nlohmann::json& wait = object_of(move, "wait");
  std::string w(text_of(wait, "on"));
  if (w.empty()) {
    w = text_of(move, "state");
    if (w == "queued") w = "compute";
    else if (w == "blocked") w = "parent";
  }
  const std::string t = html_escape(target);
  if (w == "compute") return {"compute", "Waiting for compute to be tested on its own first"};
  if (w == "judging") return {"judging", "Being tested on its own first"};
  if (w == "opening") return {"opening", "Opening its PR"};
  if (w == "conflict") return {"conflict", fmt::format("Conflict: it does not merge onto {}; it needs a rebase", t)};
  if (w == "approval") {
    // Without an approval object there are no owners to name, so the sentence stays general and
    // has no link; the kind is `reviewer` either way.
    const Json* approval = member(wait, "approval");
    if (approval && approval->is_object())
      return {"reviewer",
              fmt::format("Waiting on approval by {}: it passed · <a href=\"{}\">Approve</a>",
                          html_escape(ci_owners_text(*approval)),
                          approve_link(text_of(move, "repo"), text_of(move, "from")))};
    return {"reviewer", "Waiting for a reviewer: it passed, and needs an approval"};
  }
  if (w == "red") {
    const std::string phrase = failing_checks_text(move);
    if (!phrase.empty())
      return {"red", fmt::format("Failing {}: a fix or a new run brings it back", html_escape(phrase))};
    return {"red", "Failing its own checks: a fix or a new run brings it back"};
  }
  if (w == "hold") return {"hold", "Held by a label: it passed, and merges once the label is removed"};
  if (w == "draft") return {"draft", "Draft: tested once it is marked ready"};
  if (w == "event") return {"event", fmt::format("An event's failing checks hold merges into {}", t)};
  if (w == "green") return {"green", fmt::format("Passed: joining the merge queue into {}", t)};
  if (w == "parent") {
    // The wait word `parent` gives the kind `blocked`. Numbers 12 and 15 read as "#12, #15".
    const auto with = detail_queue_places::with_numbers(move);
    if (!with.empty()) {
      std::string refs;
      for (size_t i = 0; i < with.size(); ++i) refs += fmt::format("{}#{}", i ? ", " : "", with[i]);
      return {"blocked", fmt::format("Blocked on {}: it is stacked on it and merges after it", refs)};
    }
    return {"blocked", "Blocked on the PR it is stacked on"};
  }
  if (w == "paused") return {"paused", "Paused: its repo is paused"};
  // Any word not handled above ends up as `waiting`, with the move's own `why` when it has one.
  const std::string_view why = text_of(move, "why");
  if (!why.empty()) return {"waiting", "Waiting: " + html_escape(why)};
  return {"waiting", "Waiting"};
}

// Kinds without a rank of their own, such as paused, green and judging, tie at 6: after event (5)
// but ahead of draft (7).
int blocker_order(std::string_view kind) {
  // The words of other lists rank as the queue's kinds do; any other word 6.
  if (kind == "red") return 0;
  if (kind == "conflict") return 1;
  if (kind == "reviewer") return 2;
  if (kind == "blocked") return 3;
  if (kind == "hold") return 4;
  if (kind == "event") return 5;
  if (kind == "draft") return 7;
  return 6;
}

int blocker_section(std::string_view kind) { return detail_queue_places::kind_row(kind).section; }

std::string blocker_chip(std::string_view kind) {
  const auto& row = detail_queue_places::kind_row(kind);
  return chip_html(row.chip_kind, row.chip_text);
}

// The result is already escaped for an href, with "&amp;" between the fields, so it goes into
// markup as it is.
std::string approve_link(std::string_view repo, std::string_view from) {
  return "/move?repo=" + url_encode_component(repo) + "&amp;from=" + url_encode_component(from) + "#approval";
}

std::optional<std::string> blocked_by_text(std::string_view sentence, const nlohmann::json& move,
                                           const nlohmann::json& number, const nlohmann::json& moves) {
  const auto n = as_count(number);
  if (!n) return std::nullopt;
  for (const auto& other : items(moves)) {
    if (!same_repo_change(move, *n, other)) continue;
    auto phrase = attention_phrase(other);
    // The first match ends the search: if that change has no problem to report, later moves are
    // not tried.
    if (!phrase) return std::nullopt;
    return fmt::format("{}; #{} {}", sentence, *n, html_escape(*phrase));
  }
  return std::nullopt;
}

// Each branch replaces the sentence only when it has something better, so the one from wait_reason
// is the fallback throughout. wait_sentence gives plain text, which is why its result is escaped
// here.
Blocker blocker_detail(const nlohmann::json& move, std::string_view target, const QueueContext& context,
                       const nlohmann::json& moves) {
  Blocker out = wait_reason(move, target);
  const std::optional<JobProgress> summary = job_progress(context.jobs, move);
  const std::string_view on = text_in(move, "wait", "on");
  if (out.kind == "judging") {
    if (summary) out.sentence = html_escape(wait_sentence(move, {}, summary, context.now));
  } else if (out.kind == "compute") {
    // The kind `compute` can also come from the state `queued` with an empty `on`; such a move
    // keeps the general sentence, as does one without an `eta` position.
    if (on == "compute" && count_in(move, "eta", "position"))
      out.sentence = html_escape(wait_sentence(move, {}, summary, context.now));
  } else if (out.kind == "waiting") {
    if (!on.empty()) {
      const std::string s = wait_sentence(move, {}, summary, context.now);
      if (!s.empty()) out.sentence = html_escape(s);
    }
  } else if (out.kind == "blocked") {
    // Stops at the first number that yields a note. If 12 has no problem and 15 is failing, the
    // sentence gains "; #15" and its phrase. Going on would append further notes to the changed
    // sentence.
    for (const auto& n : list_of(object_of(move, "wait"), "with"))
      if (auto note = blocked_by_text(out.sentence, move, n, moves)) {
        out.sentence = std::move(*note);
        break;
      }
  }
  return out;
}

bool queue_position_less(const nlohmann::json& a, const nlohmann::json& b) {
  const auto pa = count_in(a, "wait", "position");
  const auto pb = count_in(b, "wait", "position");
  // With neither position set this gives false, so the two tie, as a sort requires.
  if (!pa) return pb.has_value();
  if (!pb) return false;
  return *pa < *pb;
}

}  // namespace halvorix::ui
