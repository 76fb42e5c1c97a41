/*
 * Turns the judged state of a move into commit status actions, and verdicts into the short texts
 * people read. move_statuses is a chain of early returns, so the first case that applies decides
 * and the order of the cases is their precedence. Its texts are fitted by status_line and
 * names_line, and most posts are held back while the state equals the one already said. The
 * red_check functions build the per-check lines from a verdict, reading stored output and test
 * history through callbacks. No call leaves anything behind for the next.
 */
#include "core/verdict_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/move_verdict.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_verdict_text {

std::string join_first(const std::vector<std::string>& items, size_t count, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < count && i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

StatusAction post(std::string_view context, std::string description, StatusState state) {
  return StatusAction{StatusAction::Post{std::string(context), std::move(description), state}};
}

}  // namespace detail_verdict_text

// Builds the text in order of worth: base, refusal, place. If all of it is too long the place is
// dropped whole, and only then is the rest cut, at 139 characters plus the "…" to make 140.
std::string status_line(std::string_view base, const std::optional<std::string>& refused,
                        std::string_view on) {
  std::string shorter(base);
  if (refused) shorter += fmt::format("; merge refused: {}", *refused);
  std::string full = shorter;
  if (!on.empty()) full += fmt::format("; on {}", on);
  if (char_count(full) <= kStatusChars) return full;
  if (char_count(shorter) <= kStatusChars) return shorter;
  return first_chars(shorter, kStatusChars - 1) + "…";
}

std::string names_line(std::string_view label, const std::vector<std::string>& names,
                       const std::vector<std::string>& blocked) {
  using detail_verdict_text::join_first;
  // The tail is settled first because it is kept whole; the names get only the room it leaves.
  std::string tail;
  if (!blocked.empty()) {
    tail = fmt::format(" (blocks {})", join_first(blocked, blocked.size(), ", "));
    // Three blocked names of 12 characters make a tail of 50, so it becomes " (blocks 3 checks)",
    // 18 characters, and leaves 122 for the names.
    if (char_count(tail) >= 47) tail = fmt::format(" (blocks {} checks)", blocked.size());
  }
  // Signed, so that an overlong tail would give a negative room instead of wrapping to a huge one.
  const long room = static_cast<long>(kStatusChars) - static_cast<long>(char_count(tail));
  auto fits = [&](const std::string& s) { return static_cast<long>(char_count(s)) <= room; };

  std::string main = fmt::format("{}: {}", label, join_first(names, names.size(), "; "));
  if (fits(main)) return main + tail;
  // Counts down, so the first candidate that fits shows the most names. With five names of which
  // three fit, the line ends in " +2 more". Stopping at 1 keeps the unsigned f from wrapping, and
  // an empty list skips the loop.
  for (size_t f = names.size(); f >= 1; --f) {
    size_t left = names.size() - f;
    std::string more = left > 0 ? fmt::format(" +{} more", left) : std::string();
    std::string candidate = fmt::format("{}: {}{}", label, join_first(names, f, "; "), more);
    if (fits(candidate)) return candidate + tail;
  }
  if (names.size() > 1) {
    // The 20 characters held back cover what surrounds the cut name: "config" (6), ": " (2), "…"
    // (1) and up to " +9999 more" (11).
    size_t keep = room >= 20 ? static_cast<size_t>(room - 20) : 0;
    return fmt::format("{}: {}… +{} more{}", label, first_chars(names.front(), keep),
                       names.size() - 1, tail);
  }
  // One name that is too long: the line itself is cut, with one character kept for the "…" and the
  // tail still whole.
  size_t keep = room >= 1 ? static_cast<size_t>(room - 1) : 0;
  return first_chars(main, keep) + "…" + tail;
}

std::string red_line(const std::vector<std::string>& names, const std::vector<std::string>& blocked) {
  return names_line("red", names, blocked);
}

// Collects the held-up checks without duplicates, blocked reds first. With reds build and test,
// test being blocked, the line "✗ build" becomes "✗ build (blocks test)".
std::vector<std::string> red_check_lines(const MoveVerdict& verdict, std::vector<std::string> lines) {
  std::vector<std::string> held;
  const auto named = [&](const std::string& n) { return std::find(held.begin(), held.end(), n) != held.end(); };
  for (const std::string& red : verdict.reds)
    for (const auto& [check, word] : verdict.checks)
      if (check == red && word == "blocked" && !named(red)) {
        held.push_back(red);
        break;
      }
  for (const std::string& b : verdict.blocked)
    if (!named(b)) held.push_back(b);
  if (held.empty()) return lines;
  const std::string names = detail_verdict_text::join_first(held, held.size(), ", ");
  if (lines.empty()) return {fmt::format("blocked: {}", names)};
  lines.back() += fmt::format(" (blocks {})", names);
  return lines;
}

std::optional<std::string> red_check_line(const MoveVerdict& verdict, std::string_view check,
                                          const RedCheckReads& reads) {
  for (const auto& [name, word] : verdict.checks)
    if (name == check && word == "blocked") return std::nullopt;
  // 2. The label: how the check's own-change failure is noted, if it is.
  std::string label(check);
  // The ": " belongs to the match, so notes on "unit-slow" are not taken for notes on "unit".
  const std::string head = fmt::format("\u2717 {}: ", check);
  for (const std::string& note : verdict.notes) {
    if (!note.starts_with(head)) continue;
    const std::string_view rest = std::string_view(note).substr(head.size());
    if (rest.find("fails on its own change") == std::string_view::npos) continue;
    label = rest.starts_with("this change's own version") ? fmt::format("{} (this change's version)", check)
                                                          : fmt::format("{} (added by this change)", check);
    break;
  }
  // 3. The failing tests: the booked ones, else the stored output's.
  std::vector<std::string> tests;
  // Failures of several items for the same check are listed one after another, in item order.
  for (const WorkItem& item : verdict.items)
    if (item.check == check) tests.insert(tests.end(), item.failed.begin(), item.failed.end());
  std::optional<std::string> key;
  for (const auto& [name, stored_under, words] : verdict.keys)
    if (name == check) {
      key = stored_under;
      break;
    }
  // Stored output is read only when no item named a test and the check has a key. The callback is
  // tested first, since calling an empty std::function throws.
  if (tests.empty() && key && reads.output_tests) tests = reads.output_tests(*key);
  if (key && reads.prior)
    for (std::string& test : tests)
      if (auto prior = reads.prior(*key, test)) test = fmt::format("{} ({})", test, *prior);
  // 4. The text.
  if (tests.empty()) return label;
  if (tests.size() <= 3) return fmt::format("{}: {}", label, detail_verdict_text::join_first(tests, 3, ", "));
  return fmt::format("{}: {} +{} more", label, detail_verdict_text::join_first(tests, 3, ", "), tests.size() - 3);
}

// A blocked red gives no line here; the other overload finds it again by its state and names it in
// the tail.
std::vector<std::string> red_check_lines(const MoveVerdict& verdict, const RedCheckReads& reads) {
  std::vector<std::string> lines;
  for (const std::string& red : verdict.reds)
    if (auto text = red_check_line(verdict, red, reads)) lines.push_back(fmt::format("\u2717 {}", *text));
  return red_check_lines(verdict, std::move(lines));
}

// When a mark is missing, find gives npos and substr keeps the whole text. "red: a; on m1" gives
// "red: a".
std::string_view verdict_core(std::string_view text) {
  text = text.substr(0, text.find("; on "));
  return text.substr(0, text.find(", ~"));
}

// Removes one head, 13 characters up to the bracket, then the reason and "): ". Without this, each
// further re-check would put another head before the last.
std::string_view strip_rechecking(std::string_view text) {
  constexpr std::string_view head = "re-checking (";
  if (text.size() < 13 || !text.starts_with(head)) return text;
  size_t close = text.find("): ", head.size());
  if (close == std::string_view::npos) return text;
  return text.substr(close + 3);
}

void post_if_state_changed(StatusState said, std::string_view context, StatusState state,
                           std::string description, std::vector<StatusAction>& out) {
  if (state != said) out.push_back(detail_verdict_text::post(context, std::move(description), state));
}

std::string turn_text(const Turn& turn) {
  std::string text = fmt::format("position {} of {} in line", turn.position, turn.of);
  if (turn.secs_left) {
    // Adding 59 rounds up: 60 seconds give 1 min, 61 give 2.
    if (*turn.secs_left < 60) text += ", its turn in under a minute";
    else text += fmt::format(", its turn in about {} min", (*turn.secs_left + 59) / 60);
  }
  return text;
}

std::vector<StatusAction> move_statuses(const StatusInputs& in) {
  using detail_verdict_text::join_first;
  using detail_verdict_text::post;
  std::vector<StatusAction> out;
  if (!in.context) return out;
  const std::string& context = *in.context;
  if (in.quiet) return out;
  if (in.outcome_kind == 2) {
    out.push_back(StatusAction{StatusAction::Reset{}});
    return out;
  }
  if (in.draft) {
    if (in.said != StatusState::pending)
      out.push_back(post(context, "draft: checks run once it is ready for review", StatusState::pending));
    return out;
  }
  // Without a merge commit there is nothing to judge. The conflict mark is checked apart from the
  // status, so it is set even when red was already said.
  if (!in.merge_commit) {
    if (in.said != StatusState::red)
      out.push_back(post(context, fmt::format("conflicts with {}", in.target), StatusState::red));
    if (!in.conflict_marked) out.push_back(StatusAction{StatusAction::ConflictMark{context, true}});
    return out;
  }
  const std::string& merge = *in.merge_commit;
  if (in.pending_text) {
    if (in.said != StatusState::pending) out.push_back(post(context, *in.pending_text, StatusState::pending));
    return out;
  }
  // The kept verdict can't be used as it stands. An earlier green or red keeps its state and only
  // gains a "re-checking" head; otherwise the move is shown as pending.
  if (!in.kept_verdict || !in.same_engine || in.target_moved) {
    if (in.said == StatusState::green || in.said == StatusState::red) {
      if (!in.kept_verdict && in.no_merge_repeat) return out;
      std::string_view reason = !in.kept_verdict    ? "judged again"
                                : !in.same_engine   ? "a new engine"
                                                    : "the target moved";
      std::string verdict = in.last_description ? std::string(strip_rechecking(*in.last_description))
                            : in.said == StatusState::green ? "green"
                                                            : "red";
      std::string description =
          first_chars(fmt::format("re-checking ({}): {}", reason, verdict), kStatusChars);
      // Compared by text, not state, since the state stays as said; an absent last description
      // counts as different.
      if (description != in.last_description) out.push_back(post(context, std::move(description), in.said));
    } else {
      std::string base = in.job_running ? "checks running" : "waiting for a machine";
      if (!in.job_running && in.turn) base += ": " + turn_text(*in.turn);
      post_if_state_changed(in.said, context, StatusState::pending,
                            status_line(base, std::nullopt, in.on), out);
    }
    if (!in.no_merge_repeat) out.push_back(StatusAction{StatusAction::OnMerge{merge}});
    return out;
  }
  if (in.green) {
    std::string base = in.green_detail.empty() ? std::string("green")
                                               : fmt::format("green · {}", in.green_detail);
    post_if_state_changed(in.said, context, StatusState::green, status_line(base, in.refused, in.on), out);
    // Independent of whether green was posted just now. The flag is true when the lowest bit of
    // mark_bit is clear: 2 gives true, 3 gives false.
    if (in.mark_wanted && (!in.mark_kind || in.mark_forced))
      out.push_back(StatusAction{StatusAction::GreenMark{context, (in.mark_bit & 1) == 0}});
    return out;
  }
  // Only the target's reds stand in the way, so the change is shown as pending rather than red.
  // Any failure of its own skips this case.
  if (in.failed.empty() && !in.target_red.empty()) {
    // A long list of checks is cut like any verdict: the forge refuses a
    // description of more than 140 characters.
    std::string line = fmt::format("blocked by target: {} is red on {}", in.target,
                                   join_first(in.target_red, in.target_red.size(), ", "));
    post_if_state_changed(in.said, context, StatusState::pending,
                          status_line(line, std::nullopt, ""), out);
    return out;
  }
  static const std::vector<std::string> none;
  // A configuration error names its checks without a "blocks" tail.
  std::string line = in.config_error ? names_line("config", in.failed, none)
                                     : names_line("red", in.failed, in.blocked);
  post_if_state_changed(in.said, context, StatusState::red, status_line(line, std::nullopt, in.on), out);
  if (in.conflict_marked) out.push_back(StatusAction{StatusAction::ConflictMark{context, false}});
  return out;
}

// Replaces a pending or green status too; only a red already said stops the post.
std::vector<StatusAction> fork_statuses(std::string_view context, bool from_fork, StatusState said) {
  std::vector<StatusAction> out;
  if (from_fork && said != StatusState::red)
    out.push_back(detail_verdict_text::post(
        context,
        "ci: not run — changes from forks are not run (push the branch to this repo to run its checks)",
        StatusState::red));
  return out;
}

}  // namespace halvorix::core
