/*
 * Turns queue facts (target, position, counts, state words, verdicts) into the sentences a move
 * shows. The small formatters feed the larger ones: state words, percentages, change numbers and
 * shortened name lists are worded once and reused. Optional pieces carry their own leading space,
 * comma or semicolon, so an empty string drops one without leaving stray punctuation. Another
 * group rewrites a stored `why`, by adding or removing a bracketed note or by choosing between old
 * and new text. The red summary alone reads the store, and its text is what the failure sentences
 * take as their summary.
 */
#include "daemon/service/train/move_texts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/check_output.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_move_texts {

// Takes a fraction and leaves the % sign to the caller: 0.8 gives "80". Rounding to whole percent
// means 0.996 reads "100".
std::string percent(double p) { return fmt::format("{:.0f}", 100.0 * p); }

// The pair is (depth, expected merges), so (4, 2.46) reads "4 at a time expect 2.5 merges per
// round of checks".
std::string depth_text(const std::pair<uint64_t, double>& d) {
  return fmt::format("{} at a time expect {:.1f} merges per round of checks", d.first, d.second);
}

// The result is a view into the argument, so callers copy it before the row it came from goes
// away. "row 12" becomes "12"; other labels pass unchanged.
std::string_view without_row(std::string_view label) {
  if (label.starts_with("row ")) label.remove_prefix(4);
  return label;
}

// The rows an output gives for the names, in the names' order.
std::vector<std::string> rows_for_names(std::string_view output, const std::vector<std::string>& names) {
  const std::vector<core::OutputRow> rows = core::read_output_rows(output);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    for (const core::OutputRow& r : rows) {
      // A name may be stored bare while the output's key has the "row " prefix, so both forms
      // match.
      if (r.key == name || r.key == "row " + name) {
        out.emplace_back(without_row(r.label));
        // The first matching row wins, which keeps a repeated key from listing a name twice. A
        // name with no row is dropped, so the result can be shorter than `names`.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> all_rows(std::string_view output) {
  std::vector<std::string> out;
  for (const core::OutputRow& r : core::read_output_rows(output)) out.emplace_back(without_row(r.label));
  return out;
}

// Undoes a join with ", ". Empty text gives one empty element, not an empty list, and a name that
// itself contains ", " comes back as two.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t sep = text.find(", ", at);
    out.emplace_back(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    // Steps over both characters of the separator: in "a, b" it is found at 1 and the next piece
    // starts at 3.
    at = sep + 2;
  }
  return out;
}

}  // namespace detail_move_texts

// Known words return literals, but an unknown word is returned as the caller's own view and lives
// no longer than the argument.
std::string_view train_state_text(std::string_view word) {
  if (word == "red") return "failed";
  if (word == "green") return "passed";
  if (word == "asked" || word.empty()) return "requested";
  if (word == "judging") return "checks running";
  if (word == "not started") return "not started yet";
  if (word == "waiting to start") return "checks start shortly";
  if (word == "waiting for compute") return "waiting for a machine";
  if (word == "blocked by the target") return "blocked by the target branch's own failure";
  return word;
}

// The position matters for a draft alone: with one it still counts as part of a batch, without one
// it is out. Unknown and empty words fall through to "queued".
std::string_view train_entry_class(std::string_view on, bool has_position) {
  if (on == "red" || on == "ejected") return "ejected";
  if (on == "draft") return has_position ? "batched" : "ejected";
  if (on == "train" || on == "target" || on == "landing") return "batched";
  if (on == "bisect") return "bisecting";
  return "queued";
}

std::string names_text(const std::vector<std::string>& names) {
  if (names.size() <= 3) return core::joined(names, ", ");
  // More than three names are certain here, so `begin() + 3` stays in range. Five names read "a,
  // b, c +2 more".
  return fmt::format("{} +{} more", core::joined({names.begin(), names.begin() + 3}, ", "), names.size() - 3);
}

std::string change_names(const std::vector<uint64_t>& numbers, std::string_view sep) {
  std::vector<std::string> names;
  for (uint64_t n : numbers) names.push_back(fmt::format("#{}", n));
  return core::joined(names, sep);
}

std::string batch_explanation(const BatchSizing& s) {
  // Degraded mode overrides everything else: the sizes, rates and depths in `s` are not read.
  if (s.degraded) return fmt::format("degraded: batch of 1 because {}", *s.degraded);
  std::string compared;
  if (!s.depths.empty()) {
    // The first depth is the chosen one and stands outside the brackets; the rest follow as the
    // alternatives it was compared against.
    compared = ": " + detail_move_texts::depth_text(s.depths.front());
    if (s.depths.size() > 1) {
      std::vector<std::string> others;
      for (size_t i = 1; i < s.depths.size(); ++i) others.push_back(detail_move_texts::depth_text(s.depths[i]));
      compared += fmt::format(" (against {})", core::joined(others, ", "));
    }
  }
  // A batch size of 0 is shown as 1.
  const uint64_t batch = std::max<uint64_t>(s.batch, 1);
  // With no outcomes counted yet the text states the assumed 80% itself and does not read
  // `pass_rate`.
  if (s.merged == 0 && s.failed == 0) {
    return fmt::format("batches of {} from an assumed 80% pass rate (nothing has merged or failed in this merge queue "
                       "yet){}",
                       batch, compared);
  }
  return fmt::format("batches of {} from an estimated {}% pass rate ({} merged, {} failed, on an assumed 80% to "
                     "start){}",
                     batch, detail_move_texts::percent(s.pass_rate), s.merged, s.failed, compared);
}

std::pair<std::string, std::string> testing_summary(uint64_t depth, uint64_t landed, std::optional<double> pass,
                                                    uint64_t queued_behind) {
  // Moves already landed no longer count as under test: depth 5 with 2 landed gives 3 together.
  // The comparison keeps the unsigned subtraction from wrapping when `landed` exceeds `depth`.
  const uint64_t together = depth > landed ? depth - landed : 0;
  std::string main = together > 1 ? fmt::format("testing {} together", together) : std::string("testing it on its own");
  if (pass) main += fmt::format(" (expected pass {}%)", detail_move_texts::percent(*pass));
  std::string behind = queued_behind > 0 ? fmt::format("; {} more queued behind", queued_behind) : std::string();
  // The halves stay separate so a caller can place them itself; the second brings its own "; " or
  // is empty.
  return {std::move(main), std::move(behind)};
}

std::string landing_reason_shown(std::string_view reason) {
  // These reasons already name their outcome, so putting "failed: " in front of a refusal or a
  // wait would misstate it.
  if (reason.starts_with("refused: ") || reason.starts_with("waits: ")) return std::string(reason);
  return fmt::format("failed: {}", reason);
}

std::string landed_text(std::string_view target, uint64_t landed) {
  if (landed == 1) return fmt::format("Merged into {} from the merge queue: its checks passed.", target);
  return fmt::format("Merged into {} from the merge queue: a batch of {} passed its checks together.", target, landed);
}

std::string conflicting_text(std::string_view target, const std::vector<uint64_t>& ahead,
                             const std::optional<std::string>& alone) {
  // An `alone` holding an empty word is not the same as none: it reads "requested", while none
  // says the move conflicts with the target itself.
  const std::string why = alone ? fmt::format("tested on its own against {}: {}", target, train_state_text(*alone))
                                : fmt::format("it also conflicts with {} itself", target);
  return fmt::format(
      "Blocked in the merge queue for {}: conflicts with {} ahead of it ({}). It merges once rebased onto them, or "
      "after they merge.",
      target, change_names(ahead, ", "), why);
}

std::string contained_text(std::string_view target, std::string_view tip) {
  return fmt::format("already in {} at {}: nothing left to judge or land", target, short_sha(tip));
}

std::string landing_pending_text(std::string_view target, uint64_t depth, std::string_view reason) {
  return fmt::format("{}{} (a batch of {}), not merged yet: {}", "Checks passed in the merge queue for ", target, depth,
                     landing_reason_shown(reason));
}

// Goes through the two-part form, so a text built for one move and a text built from shared parts
// stay identical.
std::string queued_text(const QueuedText& q) { return queued_text_parts(q).with(q.position); }

QueuedTextParts queued_text_parts(const QueuedText& q) {
  const std::string batches =
      q.depths_in_flight == 1 ? std::string("1 batch") : fmt::format("{} nested batches", q.depths_in_flight);
  // Without a pass estimate the whole clause goes, comma included, and the bracket closes right
  // after the count under test.
  const std::string pass = q.pass ? fmt::format(", expected pass {}%", detail_move_texts::percent(*q.pass)) : "";
  QueuedTextParts parts;
  parts.before = fmt::format("In the merge queue for {}: ", q.target);
  // Starts with " of" because the position is written directly before it: position 4 of 9 gives
  // "In the merge queue for main: 4 of 9; queued behind ...".
  parts.after = fmt::format(
      " of {}; queued behind {} being tested (the deepest holds {}{}); it joins a batch as they merge; {}", q.of,
      batches, q.under_test, pass, q.explanation);
  return parts;
}

std::string QueuedTextParts::with(uint64_t position) const {
  // The digits live in this object's own buffer, so it has to outlast the append below. Knowing
  // their length lets the reserve cover the full text.
  const fmt::format_int digits(position);
  std::string text;
  text.reserve(before.size() + digits.size() + after.size());
  text.append(before).append(digits.data(), digits.size()).append(after);
  return text;
}

// `position` counts from 1, so position 3 has 2 moves ahead. Position 0 is treated as none ahead
// instead of wrapping.
std::string lone_red_text(std::string_view target, uint64_t position, std::string_view summary) {
  return fmt::format(
      "Failed in the merge queue for {}: checks fail with this PR merged on top of the {} ahead{}. It leaves the "
      "merge queue once they merge.",
      target, position > 0 ? position - 1 : 0, summary.empty() ? std::string() : fmt::format(" ({})", summary));
}

std::string bisect_text(const BisectText& b) {
  const std::string summary = b.summary.empty() ? std::string() : fmt::format(" ({})", b.summary);
  const std::string own = b.own_alone ? fmt::format(" This PR on its own: {}.", train_state_text(*b.own_alone)) : "";
  // `from` is the exclusive start of the range, hence the + 1: from 2 and to 5 reads "positions 3
  // to 5". `degraded` and `own` are inserted straight after a full stop, so each must be empty or
  // begin with a space.
  return fmt::format(
      "Finding the failing PR in the merge queue for {}: a batch with the PRs at positions {} to {} fails{}; the "
      "suspects are {}. Testing {} smaller batches at once, and each suspect PR on its own.{} This PR merges with the "
      "part that passes.{}",
      b.target, b.from + 1, b.to, summary, change_names(b.suspects, " "), std::max<uint64_t>(b.started, 1), b.degraded,
      own);
}

// The leading space is part of the contract: the bisect text inserts this with no separator of its
// own.
std::string attribution_failed_sentence(std::string_view error) {
  return fmt::format(" degraded: found by bisection alone because attribution failed ({})", error);
}

std::string behind_red_text(std::string_view target, uint64_t culprit, std::string_view summary) {
  return fmt::format(
      "Blocked in the merge queue for {}: PR #{} ahead of you fails{}. Waiting for it to leave the merge queue; this "
      "PR is then tested again without it.",
      target, culprit, summary.empty() ? std::string() : fmt::format(" ({})", summary));
}

std::string blocked_by_target_text(std::string_view target, const std::vector<std::string>& checks, uint64_t position,
                                   std::string_view prefix) {
  // Position 3 reads "with the 2 ahead"; positions 0 and 1 both read "on its own".
  const std::string tested =
      position > 1 ? fmt::format("with the {} ahead", position - 1) : std::string("on its own");
  return fmt::format(
      "blocked by target: {0} is red on {1}. Tested {2} in batch {3}, every failure it names is {0}'s own; it is "
      "tested again once {0} is fixed.",
      target, core::joined(checks, ", "), tested, short_sha(prefix));
}

// `summary` has the shape testing_summary returns, and its halves are printed back to back because
// the second starts with its own separator.
std::string in_batch_text(const InBatchText& t) {
  return fmt::format("{}{}: position {} of {}. Batch {}, {}: {}{}; {}", "In the merge queue for ", t.target, t.position,
                     t.of, short_sha(t.prefix), t.unit, t.summary.first, t.summary.second, t.explanation);
}

std::string running_checks_text(const std::vector<std::string>& checks, std::optional<double> secs_left) {
  std::string names;
  // No names gives the plain word "checks", which also keeps `back()` and `end() - 1` below off an
  // empty list. Three names read "a, b and c".
  if (checks.empty()) names = "checks";
  else if (checks.size() == 1) names = checks.front();
  else names = fmt::format("{} and {}", core::joined({checks.begin(), checks.end() - 1}, ", "), checks.back());
  std::optional<uint64_t> secs;
  // An infinite or NaN estimate counts as unknown, since converting it to an integer is undefined.
  // A negative one becomes 0, and a part of a second rounds up: 59.2 becomes 60 and reads "about 1
  // min left".
  if (secs_left && std::isfinite(*secs_left)) secs = static_cast<uint64_t>(std::ceil(std::max(*secs_left, 0.0)));
  return fmt::format("{} running{}", names, time_left_text(secs));
}

std::string prs_count_text(uint64_t n) { return fmt::format("{} PR{}", n, n == 1 ? "" : "s"); }

std::string time_left_text(std::optional<uint64_t> secs_left) {
  if (!secs_left) return {};
  if (*secs_left < 60) return ", under a minute left";
  // Adding 59 before dividing rounds up: 60 seconds give 1 minute, 61 give 2.
  return fmt::format(", about {} min left", (*secs_left + 59) / 60);
}

std::string holders_text(uint64_t release_path, uint64_t put_first, const std::vector<std::string>& names) {
  // The list of names decides whether there is a text at all; the two counts are not looked at
  // when it is empty.
  if (names.empty()) return {};
  std::vector<std::string> parts;
  if (release_path >= 1) parts.push_back(fmt::format("{} on the release path", release_path));
  if (put_first >= 1) parts.push_back(fmt::format("{} put first", put_first));
  // Zero counts are left out. Two names with one on the release path read "; 2 judgement(s) hold
  // compute now, 1 on the release path (a, b)".
  const std::string which = parts.empty() ? std::string() : ", " + core::joined(parts, ", ");
  return fmt::format("; {} judgement(s) hold compute now{} ({})", names.size(), which, core::joined(names, ", "));
}

std::string preparing_text(std::string_view machine, std::string_view check) {
  return fmt::format("on {}: {}", machine, check);
}

std::string compute_wait_text(std::string_view reason, std::string_view holders) {
  // Drops a lead-in the new sentence would repeat. The numbers 23 and 20 are the lengths of the
  // two prefixes, trailing space included, and must change along with them.
  if (reason.starts_with("Waiting for a machine: ")) reason.remove_prefix(23);
  else if (reason.starts_with("waiting on compute: ")) reason.remove_prefix(20);
  return fmt::format("waiting for compute: {}{}", reason, holders);
}

std::string starting_text(std::string_view holders) { return fmt::format("starting: no check placed yet{}", holders); }

std::string removed_text(std::string_view target, std::string_view reason, std::string_view alone_word) {
  return fmt::format(
      "Removed from the merge queue for {0}: {1}. Testing it on its own against {0}: {2}. It rejoins the merge queue "
      "once it passes on its own.",
      target, reason, train_state_text(alone_word));
}

std::string tested_together_status(std::string_view target) {
  return fmt::format("{}{}: tested together with the PRs ahead", "In the merge queue for ", target);
}

std::string draft_kept_status() {
  return "draft: its place in the merge queue is kept while its batch is tested; dropped if still draft when it would "
         "merge";
}

// Relies on text_before_position returning a leading part of `text`, so the two views joined give
// the text back. Both point into the argument.
std::pair<std::string_view, std::string_view> split_queue_position(std::string_view text) {
  const std::string_view before = text_before_position(text);
  return {before, text.substr(before.size())};
}

// The note goes ahead of the position part so that a later split still finds that part at the end
// of the text.
std::string with_recipe_note(std::string_view why, std::string_view recipe_line) {
  const auto [before, part] = split_queue_position(why);
  return fmt::format("{} [{}]{}", before, recipe_line, part);
}

std::string without_recipe_note(std::string_view why) {
  // A note is recognised by this opening, so a recipe line can be taken out again only if it
  // begins with "judged ". Other bracketed text stays.
  constexpr std::string_view kOpen = " [judged ";
  std::string out;
  for (size_t at = 0;;) {
    const size_t open = why.find(kOpen, at);
    // A missing opening is passed on as a missing close, so one test below covers both no further
    // note and a note that never closes; either way the rest is kept as it is.
    const size_t close = open == std::string_view::npos ? open : why.find(']', open);
    if (close == std::string_view::npos) {
      out += why.substr(at);
      return out;
    }
    // The opening includes the space before the bracket, so that space goes too. In "a [judged x];
    // position 2" the note spans 1 to 11, copying resumes at 12, and the result is "a; position
    // 2".
    out += why.substr(at, open - at);
    at = close + 1;
  }
}

std::string next_why(std::string_view state, std::string_view old_why, std::optional<std::string_view> text,
                     bool first_prefix, std::string_view on) {
  if (state == "landed" || !text) return std::string(old_why);
  // The first prefix keeps what it already says, because its `why` outranks the generic text. An
  // empty `why` has nothing to keep, and landing replaces it.
  if (first_prefix && !old_why.empty() && on != "landing") {
    if (on == "bisect") return fmt::format("{}: {}", *text, old_why);
    return std::string(old_why);
  }
  return std::string(*text);
}

// Builds one line per failing check, in the order of `verdict.checks`. Each check takes the most
// exact source there is: the verdict's note on its own failures, else the rows of its run log,
// else the check's name alone.
RedSummary red_summary(const seam::TenantStore& store, const core::MoveVerdict& verdict) {
  RedSummary out;
  std::vector<std::string> lines;
  const std::string& to = verdict.to;
  for (const auto& [check, outcome] : verdict.checks) {
    if (outcome != "config" && outcome != "red" && outcome != "judged nothing") continue;
    const core::WorkItem* item = nullptr;
    for (const core::WorkItem& w : verdict.items) {
      if (w.check == check) {
        item = &w;
        break;
      }
    }
    // An item without failed names is ignored entirely, its standing names included.
    const bool use_item = item && !item->failed.empty();
    const std::vector<std::string> failed = use_item ? item->failed : std::vector<std::string>{};
    const std::vector<std::string> standing = use_item ? item->standing : std::vector<std::string>{};
    if (outcome == "config") {
      // A config failure adds its names to the text but not to `out.failed`, and no log is read
      // for it.
      lines.push_back(fmt::format("{}: config: {}", check, core::joined(failed, ", ")));
      continue;
    }
    // Each key holds the check, the key of its run log and the key of a stored result, which may
    // be empty.
    const std::tuple<std::string, std::string, std::string>* entry = nullptr;
    for (const auto& k : verdict.keys) {
      if (std::get<0>(k) == check) {
        entry = &k;
        break;
      }
    }
    std::optional<std::string> log = entry ? store::read_run_log(store, std::get<1>(*entry)) : std::nullopt;
    // The note is found by its exact wording, so this must match the text the verdict's notes are
    // written with. If they drift apart, the check falls to the branch below, which counts every
    // row of the log as failed.
    const std::string own_head = fmt::format("✗ {}: red on {} too, but this move's own: ", check, to);
    const std::string* own_note = nullptr;
    for (const std::string& note : verdict.notes) {
      if (note.starts_with(own_head)) {
        own_note = &note;
        break;
      }
    }
    if (own_note) {
      std::vector<std::string> own = detail_move_texts::split_list(std::string_view(*own_note).substr(own_head.size()));
      // The move's own names come from the note, but standing rows must be found in the log.
      // Without a log, or without a match, the text says just "other rows".
      std::vector<std::string> standing_rows =
          log ? detail_move_texts::rows_for_names(*log, standing) : std::vector<std::string>{};
      const std::string standing_text =
          standing_rows.empty()       ? std::string("other rows")
          : standing_rows.size() == 1 ? std::string("1 other row (standing)")
                                      : fmt::format("{} other rows (standing)", standing_rows.size());
      lines.push_back(fmt::format("{0}: {1} (new here); {0} is also red on {2} for {3}", check, names_text(own), to,
                                  standing_text));
      // The line above shortens long lists for display; the full lists are kept here.
      out.failed.insert(out.failed.end(), own.begin(), own.end());
      out.standing.insert(out.standing.end(), standing_rows.begin(), standing_rows.end());
      continue;
    }
    // With no note to separate own from standing, every row of the log is listed and counted as
    // failed.
    std::vector<std::string> rows = log ? detail_move_texts::all_rows(*log) : std::vector<std::string>{};
    std::string judgement = fmt::format("not judged on {}", to);
    // The stored result tells how the check stands on the target. Green there makes the failure
    // new here; red there leaves the rows impossible to tell apart; no key or no readable result
    // keeps "not judged".
    if (entry && !std::get<2>(*entry).empty()) {
      if (auto result = store::read_result(store, std::get<2>(*entry))) {
        judgement = result->green ? fmt::format("new here; green on {}", to)
                                  : fmt::format("{} is also red on {}; which rows are new here is not recorded", check, to);
      }
    }
    if (rows.empty()) lines.push_back(fmt::format("{} ({})", check, judgement));
    else lines.push_back(fmt::format("{}: {} ({})", check, names_text(rows), judgement));
    out.failed.insert(out.failed.end(), rows.begin(), rows.end());
  }
  // With no failing check the text is empty, and the sentences that take it as a summary then
  // leave out their brackets.
  out.text = core::joined(lines, "; ");
  return out;
}

}  // namespace halvorix::daemon
