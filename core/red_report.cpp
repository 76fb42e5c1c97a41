/*
 * Writes the Markdown report of a piece of red work and the one-line text that says who gets it
 * next. The report goes through the work items in order and gives each one of three layouts:
 * conflict, config or ordinary failure. Text from logs, diffs and commands is put in fences by
 * `fenced_block`, whose closing newline lets the pieces be joined without separators. The
 * escalation text is built from the same items and the count of attempts, and shares
 * `is_config_item` with the report so that both call the same items config.
 */
#include "core/red_report.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::core {

namespace detail_red_report {

// Neighbouring repeats merged into one; no sorting.
void push_unless_last(std::vector<std::string>& list, const std::string& name) {
  // Only neighbours are compared: a, a, b, a gives a, b, a.
  if (list.empty() || list.back() != name) list.push_back(name);
}


}  // namespace detail_red_report

std::string fenced_block(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The fence must be longer than any run of backticks inside, or the text would close it early: a
  // text holding three gets a fence of four.
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  while (text.ends_with('\n')) text.remove_suffix(1);
  return fmt::format("{}\n{}\n{}\n", fence, text, fence);
}

std::string cause_line(const Cause& cause) {
  // `landed_at` counts seconds, and the remainder is the time of day in UTC: 45000 is written as
  // 12:30Z.
  const uint64_t in_day = cause.landed_at % 86400;
  std::string line = fmt::format("{}{} (merged {} {:02}:{:02}Z, commit {}): {}",
                                 cause.change ? fmt::format("#{} ", *cause.change) : std::string(), cause.title,
                                 format_day(cause.landed_at), in_day / 3600, (in_day % 3600) / 60, cause.commit,
                                 joined(cause.files, ", "));
  if (!cause.intent.empty()) line += fmt::format("\n  intent: {}", cause.intent);
  return line;
}

std::string why_changed_block(std::string_view target, const std::vector<Cause>& causes, std::string_view clause) {
  // An empty result lets callers append the block without asking whether there are causes.
  if (causes.empty()) return {};
  std::vector<std::string> lines;
  lines.reserve(causes.size());
  for (const Cause& c : causes) lines.push_back(cause_line(c));
  return fmt::format("Why `{}` changed ({}):\n{}", target, clause,
                     fenced_block(joined(lines, "\n")));
}

bool is_config_item(const WorkItem& item) {
  // A config item is known by its shape alone, so whoever builds the excerpt must keep this exact
  // prefix. The size test comes first because `front` needs an element.
  return item.failed.size() == 1 && item.excerpt.starts_with(fmt::format("config: {}", item.failed.front()));
}

std::string write_red_report(const ReportedWork& work, std::string_view heading) {
  std::string out = fmt::format("{}\n", heading);
  for (const WorkItem& item : work.items) {
    // A conflict uses `changed` and `diff` where other items use `failed` and `standing`, so it is
    // written and left before those are looked at.
    if (item.check == "conflict") {
      out += fmt::format("\n## The conflict with `{}`\nFiles: {}\nReproduce:\n{}Where:\n{}Both sides:\n{}", work.to,
                         joined(item.changed, ", "), fenced_block(item.repro), fenced_block(item.excerpt),
                         fenced_block(item.diff));
      out += why_changed_block(work.to, item.causes, "since this head last merged cleanly");
      continue;
    }
    if (is_config_item(item)) {
      out += fmt::format(
          "\n## `{}`: config\nIt ran into a tool it never asked for. The fix, in its CI config: {}\nIts "
          "command:\n{}Log excerpt:\n{}",
          item.check, joined(item.failed, ", "), fenced_block(item.repro), fenced_block(item.excerpt));
      continue;
    }
    // Empty parts are left out with their headings, while the reproduce and log parts are written
    // even when their text is empty.
    out += fmt::format("\n## `{}` failed\n", item.check);
    if (!item.failed.empty())
      out += fmt::format("What failed (this change's own):\n{}", fenced_block(joined(item.failed, "\n")));
    if (!item.standing.empty())
      out += fmt::format("Failing on `{}` too (not this change's; not charged to it):\n{}", work.to,
                         fenced_block(joined(item.standing, "\n")));
    out += fmt::format("Reproduce, at the repo root on `{}` merged onto `{}`:\n{}Log excerpt:\n{}", work.from,
                       work.to, fenced_block(item.repro), fenced_block(item.excerpt));
    if (!item.diff.empty()) out += fmt::format("The diff its checks ran on:\n{}", fenced_block(item.diff));
    out += why_changed_block(work.to, item.causes, "since this head was last green, which is why it is red now");
  }
  if (work.kind == "fix" && work.recheck_answers)
    out +=
        "\nNot this change's doing (a flaky check, or one bound to the host's load)? Ask once for this head: "
        "`recheck {repo, from, reason}`.\n";
  if (!work.attempts.empty()) {
    out += "\n## Earlier attempts\n";
    // Only the first line of a summary is used, which keeps each attempt to one list entry.
    for (const Attempt& a : work.attempts)
      out += fmt::format("{}. {}\n", a.n, base::first_line(a.summary));
  }
  return out;
}

std::pair<std::string, Rung> escalation_step_text(const ReportedWork& work,
                                                  const std::vector<LadderAttempt>& ladder) {
  using detail_red_report::push_unless_last;
  std::vector<std::string> names;
  std::string summary;
  if (work.kind == "rebase") {
    for (const WorkItem& item : work.items)
      for (const std::string& path : item.changed) push_unless_last(names, path);
    summary = fmt::format("conflict in {}", joined(names, ", "));
  } else if (work.kind == "advice") {
    for (const WorkItem& item : work.items) push_unless_last(names, item.repro);
    summary = fmt::format("advice: {}", joined(names, ", "));
  } else {
    for (const WorkItem& item : work.items) push_unless_last(names, item.check);
    // `all_of` holds for an empty list, so without the first test work with no items would be
    // called config.
    const bool all_config = !work.items.empty() && std::all_of(work.items.begin(), work.items.end(), is_config_item);
    summary = fmt::format("{} on {}", all_config ? "config" : "red", joined(names, ", "));
  }

  const uint64_t tried = work.attempts.size();
  // Attempts that were handed back do not use up a step. The comparison keeps the unsigned
  // subtraction from wrapping when `handed_back` is the larger. With 3 attempts, 1 handed back and
  // a ladder of 4, `step` is 2 and the text says step 3 of 4.
  const uint64_t step = tried > work.handed_back ? tried - work.handed_back : 0;
  Rung rung;
  rung.n = step + 1;
  rung.of = ladder.size();
  if (step < ladder.size()) {
    const LadderAttempt& at = ladder[step];
    rung.name = at.name;
    rung.agent = at.agent;
    const std::string to = at.agent ? fmt::format("agent {}", *at.agent) : std::string("its author");
    return {fmt::format("{}: escalation step {} of {} (`{}`), back to {}", summary, rung.n, rung.of, at.name, to),
            std::move(rung)};
  }
  // Reached when `step` equals or passes the ladder's size, so an empty ladder goes straight to
  // the owner. `rung.n` is then greater than `rung.of`, and `owner` marks the case.
  rung.name = "owner";
  rung.owner = true;
  return {fmt::format("{}: all {} escalation steps are used up; the repo's owner has it", summary, rung.of),
          std::move(rung)};
}

}  // namespace halvorix::core
