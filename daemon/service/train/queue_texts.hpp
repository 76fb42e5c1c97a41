#pragma once
// The sentences of a change that does not simply wait its turn in a target's
// merge queue: a change put first (where it stands), and a change that
// merges alone, outside the batches. Texts in, texts out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorix::daemon {

// A put-first change's situation: 0 not in a batch yet; 1 at the front of
// the queue; 2 passed on its own; 3 behind the batch in flight; 4 or more,
// its checks only start ahead of the others.
std::string put_first_position(std::string_view lead, uint64_t kind, bool has_ahead, std::string_view target,
                               bool goes_next_alone);

// The lead of a put-first change's text: the text without the position
// that `put_first_position` appended to it, if any.
std::string_view put_first_lead(std::string_view text);

// The `first` text of a move that move judging keeps out of its target's
// train for now (a priority text, or early checks still to pass): its lead,
// then where it stands outside the batches; it goes next on its own when it
// is put first and lands alone. None without a `first` text.
std::optional<std::string> flow_first_note(const std::optional<std::string>& first, std::string_view target,
                                           const std::optional<std::string>& alone, bool put_first);

// Move judging's sentence of a change that merges on its own.
std::string alone_position(std::string_view target, bool goes_first, const std::optional<std::string>& reason);

// What a move's priority text is made from: its target, whether it is put
// first, whether it is first in its target's train, whether its checks
// passed as they stand, why it lands alone, the fix lane's text for it, and
// an earlier failed verdict of the head's own (judged under other rules or by
// an engine that no longer counts).
struct EarlierRed {
  bool engine_counts = false;
  std::string engine;
  std::vector<std::string> failures;
};
struct PriorityFacts {
  std::string_view target;
  bool put_first = false;
  bool first_in_train = false;
  bool passed = false;
  std::optional<std::string> alone;
  std::optional<std::string> forward;
  std::optional<EarlierRed> earlier;
};
// Whether the move joins the merge queue like any other.
bool joins_normally(const PriorityFacts& facts);
// Why the move is tested on its own first, with the word its wait is on
// ("again", "fix" or "first"); none when it joins normally.
struct PriorityText {
  std::string text;
  std::string_view on;
};
std::optional<PriorityText> priority_text(const PriorityFacts& facts);

// A change kept out of the batches; `holder` is a change ahead that merges
// on its own (its number and reason).
std::string alone_wait(std::string_view target, const std::optional<std::string>& reason,
                       const std::vector<uint64_t>& ahead,
                       const std::optional<std::pair<uint64_t, std::string>>& holder);

// A stacked change that goes on its own.
std::string alone_after_batch(std::string_view target, std::string_view reason, bool alone_in_flight,
                              uint64_t behind);

}  // namespace halvorix::daemon
