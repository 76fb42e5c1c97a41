#pragma once
// The two texts that go with every open work record: the one-line summary
// with its place on the failure ladder (and the small rung object that
// travels in the published work item), and the markdown red report that
// says, check by check, what failed, how to reproduce it, the log excerpt,
// the diff it was judged on, what changed on the target meanwhile and what
// was tried before. People and agents read both: every word, heading and
// blank line is part of the interface. Pure: text in, text out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "core/work_item.hpp"

namespace halvorix::core {

// What the report reads of an open work record.
struct ReportedWork {
  std::string kind;  // "fix", "rebase" or "advice"
  std::string from;  // the change's branch
  std::string to;    // the target branch
  std::vector<WorkItem> items;
  std::vector<Attempt> attempts;
  uint64_t handed_back = 0;  // attempts handed back without being charged
  // Whether the install answers `recheck`: the report offers it only then.
  bool recheck_answers = false;
};

// One rung of a failure ladder.
struct LadderAttempt {
  std::string name;
  std::optional<std::string> agent;
  friend bool operator==(const LadderAttempt&, const LadderAttempt&) = default;
};

// Where a work record stands on its ladder, as published with the item.
struct Rung {
  std::string name;
  uint64_t n = 0;
  uint64_t of = 0;
  std::optional<std::string> agent;  // written null when none
  bool owner = false;
  friend bool operator==(const Rung&, const Rung&) = default;
};

// The text fenced with backticks: one more than its longest backtick run and
// at least three; its trailing line feeds dropped; ends with a line feed.
std::string fenced_block(std::string_view text);

// "#{} {title} (merged {day} {hh}:{mm}Z, commit {}): {files}", and
// "\n  intent: {}" when the cause states one.
std::string cause_line(const Cause& cause);

// "Why `{target}` changed ({clause}):\n" and the fenced cause lines; empty
// without causes.
std::string why_changed_block(std::string_view target, const std::vector<Cause>& causes, std::string_view clause);

// The item's `failed` holds one entry F and its excerpt begins "config: F".
bool is_config_item(const WorkItem& item);

// The markdown report, under the caller's heading.
std::string write_red_report(const ReportedWork& work, std::string_view heading);

// The summary line with its ladder step, and the rung object.
std::pair<std::string, Rung> escalation_step_text(const ReportedWork& work, const std::vector<LadderAttempt>& ladder);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::Rung> {
  using T = core::Rung;
  static constexpr std::string_view name = "Rung";
  static constexpr auto keys = KeyList{key("name", &T::name, must), key("n", &T::n, must),
                                          key("of", &T::of, must), key("agent", &T::agent),
                                          key("owner", &T::owner, must)};
};

}  // namespace halvorix::base
