/*
 * Turns the outcomes of a judged move into its verdict: usage records, work items, the green flag
 * and the lines to note. Waiting checks come before everything that judges, and end the leg with
 * an error instead of a verdict. Otherwise the own reds become work items sharing one diff, and
 * the verdict line is chosen from the outcomes together with whether own reds exist. Git is read
 * at a single point, and its failure costs the items their diff but not the verdict.
 */
#include "daemon/service/judging/verdict_leg.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/error_records.hpp"
#include "core/text_helpers.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_verdict_leg {

constexpr size_t kDiffCap = 40'000;

// The text cut to at most `cap` bytes, not inside a UTF-8 sequence.
std::string cut_bytes(std::string text, size_t cap) {
  if (text.size() <= cap) return text;
  // text[end] is the first byte dropped, so the cut moves back while that is a continuation byte.
  // With a cap of 40,000 and a two-byte character at offsets 39,999 and 40,000, the cut moves to
  // 39,999 and the whole character goes.
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace detail_verdict_leg

std::string cut_work_diff(std::string diff) {
  return detail_verdict_leg::cut_bytes(std::move(diff), detail_verdict_leg::kDiffCap);
}

std::vector<std::string> work_item_note_lines(const core::WorkItem& item) {
  std::vector<std::string> out{fmt::format("--- {} · reproduce: {}", item.check, item.repro)};
  std::string_view rest = item.excerpt;
  // Blank lines inside the excerpt are kept as four blanks, but a final newline adds no line:
  // "a\n\nb\n" gives three lines. An empty excerpt leaves only the head line.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(fmt::format("    {}", line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// An outcome not named here counts as not passing, so a newly added one keeps a move from being
// green until it is listed.
bool is_passing_outcome(core::CheckOutcome o) {
  using O = core::CheckOutcome;
  return o == O::green || o == O::reused || o == O::not_affected || o == O::standing || o == O::flaky ||
         o == O::quarantined || o == O::as_on_target;
}

// The order of the cases decides: a move blocked by its target is named so before config-only
// outcomes are looked at, and RED is what remains. With lint red and unit and e2e blocked, the
// last form reads "RED: lint (blocks unit, e2e)".
std::string verdict_line(const std::vector<core::NamedOutcome>& outcomes, bool green, bool own_reds,
                         std::string_view target) {
  using namespace detail_verdict_leg;
  // Passing outcomes alone are not enough; an own red rules out this line.
  if (green && !own_reds) return "GREEN";
  if (core::is_blocked_by_target(outcomes, green))
    return fmt::format("BLOCKED: {} is red on {}", core::joined(core::blocked_by_target_names(outcomes), ", "), target);
  if (core::is_config_only(outcomes))
    return fmt::format("CONFIG: {}", core::joined(core::names_of_other_kinds(outcomes), ", "));
  const core::RedAndBlocked rb = core::red_and_blocked_names(outcomes);
  if (rb.blocked.empty()) return fmt::format("RED: {}", core::joined(rb.red, ", "));
  return fmt::format("RED: {} (blocks {})", core::joined(rb.red, ", "), core::joined(rb.blocked, ", "));
}

Result<VerdictLeg> verdict_leg(const VerdictLegInput& in) {
  using namespace detail_verdict_leg;
  VerdictLeg out;
  // 1.-2. Checks that gave no verdict of their own.
  for (const auto& [check, reason] : in.judged_nothing)
    out.usage.push_back(core::judged_nothing_record(in.meter, check, in.now));
  for (const std::string& check : in.rules_uncomputed)
    out.usage.push_back(core::rules_uncomputed_record(in.meter, check, in.now));

  // 4. Checks still waiting end the judgement with a wait.
  if (!in.waiting.empty()) {
    // Returning the wait gives up `out` with the usage records made above; they reach the caller
    // only with a verdict. Reasons "a" and "b" read "a; b" in the text, while each check stays a
    // separate cause.
    std::vector<std::string> reasons;
    core::Waiting w;
    for (const auto& [check, reason] : in.waiting) {
      reasons.push_back(reason);
      w.causes.push_back({reason, {check}});
    }
    std::string text;
    for (const std::string& r : reasons) text += (text.empty() ? "" : "; ") + r;
    w.why = text;
    w.shown = text;
    return core::fail_with(std::move(w));
  }

  // 5. Work items for the move's own reds.
  if (!in.own_reds.empty()) {
    std::string diff;
    // With either commit missing, or when git fails, the diff stays empty and the items are still
    // made.
    if (!in.target_commit.empty() && !in.judged_commit.empty()) {
      auto got = zazo::hardened_git_text(in.git_dir, {"diff", "--stat", "--patch", in.target_commit, in.judged_commit});
      if (got) diff = std::move(*got);
    }
    // The merge account goes in front, so the cut below takes from the end of the diff first; the
    // cap covers both together.
    if (in.merge_account)
      diff = fmt::format("{}\n## tested against {}\n{}", *in.merge_account, in.target_commit, diff);
    diff = cut_work_diff(std::move(diff));
    for (const OwnRed& red : in.own_reds) {
      core::WorkItemSource src;
      src.repo = in.repo;
      src.branch = in.branch;
      src.to = in.to;
      src.head = in.head;
      src.check = red.check;
      src.repro = red.repro;
      src.output = red.log;
      // Copied, not moved, because the next red needs the same diff.
      src.diff = diff;
      core::WorkItem item = core::build_work_item(src);
      // A check whose rules could not be computed says so at the top of its excerpt, and so in the
      // noted lines too.
      if (std::find(in.rules_uncomputed.begin(), in.rules_uncomputed.end(), red.check) != in.rules_uncomputed.end())
        item.excerpt = fmt::format("{}\n{}", core::kRulesUncomputed, item.excerpt);
      out.items.push_back(std::move(item));
    }
  }

  // 6. Green.
  out.green = std::all_of(in.outcomes.begin(), in.outcomes.end(),
                          [](const core::NamedOutcome& o) { return is_passing_outcome(o.second); });

  // 7.-8. The verdict line, then each item's reproduce command and excerpt.
  out.line = verdict_line(in.outcomes, out.green, !in.own_reds.empty(), in.to);
  out.noted.push_back(out.line);
  for (const core::WorkItem& item : out.items)
    for (std::string& line : work_item_note_lines(item)) out.noted.push_back(std::move(line));
  return out;
}

}  // namespace halvorix::daemon
