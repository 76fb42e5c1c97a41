#pragma once
// What the train tells each move: the words and sentences of its wait
// record, its phase, the batch explanation and testing summary shared by
// several texts, the red summary of a failing batch, and the rules by which
// a move's `why` is rewritten. Texts in, texts out, but the red summary,
// which reads the red prefix's verdict, logs and results from the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The word people see for a state word: "red" "failed", "green" "passed",
// "asked" and "" "requested", "judging" "checks running", "not started" "not
// started yet", "waiting to start" "checks start shortly", "waiting for
// compute" "waiting for a machine", "blocked by the target" "blocked by the
// target branch's own failure"; others as they are.
std::string_view train_state_text(std::string_view word);

// The class of a train entry's state word (the phase of a wait on it):
// "ejected" for "red", "ejected" and a draft without a position; "batched"
// for "train", "target", "landing" and a draft with one; "bisecting" for
// "bisect"; "queued" otherwise.
std::string_view train_entry_class(std::string_view on, bool has_position);

// "{n} PR" with "s" unless n is 1.
std::string prs_count_text(uint64_t n);
// ", about {} min left" (whole minutes, a part of one counting as one) from
// a minute on, ", under a minute left" below it; empty when not known.
std::string time_left_text(std::optional<uint64_t> secs_left);

// "{a}" / "{a} +{n} more": at most three names joined by ", ".
std::string names_text(const std::vector<std::string>& names);
// "#{n}" for each, joined by `sep`.
std::string change_names(const std::vector<uint64_t>& numbers, std::string_view sep);

// What the batch explanation is made from.
struct BatchSizing {
  uint64_t batch = 1;       // the chosen batch size
  double pass_rate = 0.8;   // the estimate p
  uint64_t merged = 0;
  uint64_t failed = 0;
  // The batch depths compared, best first, with their expected merges per
  // round of checks; empty when none were compared.
  std::vector<std::pair<uint64_t, double>> depths;
  // Set in degraded mode: why every batch holds one move.
  std::optional<std::string> degraded;
};
std::string batch_explanation(const BatchSizing& sizing);

// "testing {n} together" (depth minus landed above 1) or "testing it on its
// own", with " (expected pass {:.0}%)"; and "; {} more queued behind" (empty
// with nobody behind).
std::pair<std::string, std::string> testing_summary(uint64_t depth, uint64_t landed, std::optional<double> pass,
                                                    uint64_t queued_behind);

// A landing's reason as shown: as it is when it begins "refused: " or
// "waits: ", else "failed: {}".
std::string landing_reason_shown(std::string_view reason);

std::string landed_text(std::string_view target, uint64_t landed);
// `alone`: the move's alone status word when it merges onto the tip by
// itself; none when it conflicts with the target too.
std::string conflicting_text(std::string_view target, const std::vector<uint64_t>& ahead,
                             const std::optional<std::string>& alone);
std::string contained_text(std::string_view target, std::string_view tip);
std::string landing_pending_text(std::string_view target, uint64_t depth, std::string_view reason);
struct QueuedText {
  std::string_view target;
  uint64_t position = 0;
  uint64_t of = 0;
  uint64_t depths_in_flight = 0;
  uint64_t under_test = 0;
  std::optional<double> pass;  // of the deepest depth; none in degraded mode
  std::string_view explanation;
};
std::string queued_text(const QueuedText& q);
// The same text in two parts around the move's position (`q.position` is not
// read), so that a step shared by many queued moves formats the rest once:
// the text is `before`, the position in decimal, then `after`.
struct QueuedTextParts {
  std::string before;
  std::string after;
  std::string with(uint64_t position) const;
};
QueuedTextParts queued_text_parts(const QueuedText& q);
// `summary`: the red summary, shown as " ({})" when not empty.
std::string lone_red_text(std::string_view target, uint64_t position, std::string_view summary);
struct BisectText {
  std::string_view target;
  uint64_t from = 0;  // the range's start (suspects from + 1)
  uint64_t to = 0;
  std::string_view summary;
  std::vector<uint64_t> suspects;
  uint64_t started = 0;
  std::string degraded;                  // the degraded sentence or ""
  std::optional<std::string> own_alone;  // its own alone word, when started now
};
std::string bisect_text(const BisectText& b);
// " degraded: found by bisection alone because attribution failed ({})".
std::string attribution_failed_sentence(std::string_view error);
std::string behind_red_text(std::string_view target, uint64_t culprit, std::string_view summary);
std::string blocked_by_target_text(std::string_view target, const std::vector<std::string>& checks, uint64_t position,
                                   std::string_view prefix);
struct InBatchText {
  std::string_view target;
  uint64_t position = 0;
  uint64_t of = 0;
  std::string_view prefix;
  std::string_view unit;
  std::pair<std::string, std::string> summary;
  std::string_view explanation;
};
std::string in_batch_text(const InBatchText& t);
// "{checks} running" with ", under a minute left" or ", about {} min left".
std::string running_checks_text(const std::vector<std::string>& checks, std::optional<double> secs_left);
// "; {n} judgement(s) hold compute now{, k on the release path, m put
// first} ({names})"; empty when none hold compute.
std::string holders_text(uint64_t release_path, uint64_t put_first, const std::vector<std::string>& names);
std::string preparing_text(std::string_view machine, std::string_view check);
std::string compute_wait_text(std::string_view reason, std::string_view holders);
std::string starting_text(std::string_view holders);
std::string removed_text(std::string_view target, std::string_view reason, std::string_view alone_word);
std::string tested_together_status(std::string_view target);
std::string draft_kept_status();

// A text split at its queue-position part ("; position ..."): before, part.
std::pair<std::string_view, std::string_view> split_queue_position(std::string_view text);
// The recipe line put into `why` in brackets before its queue-position part.
std::string with_recipe_note(std::string_view why, std::string_view recipe_line);
// The text without the recipe notes `with_recipe_note` put in: the words
// alone, for a page that says what holds a change.
std::string without_recipe_note(std::string_view why);

// The new `why` of a move: a landed view and a case without text keep the
// old one; the move of prefix 1 with a `why` keeps it (not while landing),
// or gets "{new}: {old}" while bisecting.
std::string next_why(std::string_view state, std::string_view old_why, std::optional<std::string_view> text,
                     bool first_prefix, std::string_view on);

// The red summary of a red prefix: its lines joined by "; ", and the own and
// standing rows it found.
struct RedSummary {
  std::string text;
  std::vector<std::string> failed;
  std::vector<std::string> standing;
};
RedSummary red_summary(const seam::TenantStore& store, const core::MoveVerdict& verdict);

}  // namespace halvorix::daemon
