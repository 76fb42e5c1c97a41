#pragma once
// The last leg of judging a move: the checks that judged nothing are booked,
// a move with checks still waiting gives up with a wait, the move's own reds
// become work items with the diff they were judged on, green is decided and
// the verdict line is made, followed by each item's reproduce command and
// excerpt. The usage records it makes are handed back for the booking of
// the judged move (all or nothing), not appended here.
//
// Called by the judge's road with everything it kept; reads git only for the
// diff.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/check_outcome.hpp"
#include "core/run_usage.hpp"
#include "core/usage_record.hpp"
#include "core/work_item.hpp"

namespace halvorix::daemon {

// One red left as the move's own.
struct OwnRed {
  std::string check;
  std::string repro;  // the command that reproduces it
  std::string log;
};

struct VerdictLegInput {
  std::vector<core::NamedOutcome> outcomes;  // every check, in check order
  std::vector<OwnRed> own_reds;
  // Checks that judged nothing, each with the reason kept (or none).
  std::vector<std::pair<std::string, std::optional<std::string>>> judged_nothing;
  std::vector<std::string> rules_uncomputed;
  // Checks still waiting, each with its reason as the waits on compute word it.
  std::vector<std::pair<std::string, std::string>> waiting;
  core::JudgementMeter meter;
  // What the work items name.
  std::string repo;
  std::string branch;
  std::string to;
  std::string head;
  std::string target_commit;  // the target the diff is taken against
  std::string judged_commit;
  std::filesystem::path git_dir;
  // The merge driver's account of a head it merged, when it did.
  std::optional<std::string> merge_account;
  uint64_t now = 0;
};

struct VerdictLeg {
  bool green = false;
  std::string line;                  // "GREEN", "BLOCKED: ...", "CONFIG: ...", "RED: ..."
  std::vector<std::string> noted;    // the line, then each item's head and excerpt lines
  std::vector<core::WorkItem> items;
  std::vector<core::Record> usage;   // judged nothing and rules not computed
};

// Passing outcomes: green, reused, not affected, standing, flaky,
// quarantined and as on the target.
bool is_passing_outcome(core::CheckOutcome outcome);

// The verdict line of the outcomes (see the file comment).
std::string verdict_line(const std::vector<core::NamedOutcome>& outcomes, bool green, bool own_reds,
                         std::string_view target);

// A work item's diff as it is kept: at most 40,000 bytes, never cut inside a
// UTF-8 sequence.
std::string cut_work_diff(std::string diff);

// The note lines of a work item under the verdict line: "--- {check} ·
// reproduce: {repro}", then each line of its excerpt after four blanks, a
// trailing carriage return dropped.
std::vector<std::string> work_item_note_lines(const core::WorkItem& item);

// The leg; a `Waiting` when checks still wait.
Result<VerdictLeg> verdict_leg(const VerdictLegInput& in);

}  // namespace halvorix::daemon
