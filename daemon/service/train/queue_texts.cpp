/*
 * Builds the sentences that tell where a change stands when it is put first or merges alone, from
 * the arguments only. `put_first_position` joins a lead and a position with "; ", `put_first_lead`
 * cuts that position off again, and `flow_first_note` runs the two in turn so that an old position
 * is replaced and not stacked. `priority_text` decides whether a move needs a sentence of its own,
 * with `joins_normally` as its gate and `alone_position` for part of the wording. `alone_wait` and
 * `alone_after_batch` word the waiting around a change that merges on its own.
 */
#include "daemon/service/train/queue_texts.hpp"

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "daemon/service/train/move_texts.hpp"

namespace halvorix::daemon {

// `goes_next_alone` is read for kind 0 only, `has_ahead` for kind 1 only, and `target` appears
// only in some texts of those two kinds. The openings of these sentences are repeated in
// `put_first_lead`, so a reworded opening must be changed there too.
std::string put_first_position(std::string_view lead, uint64_t kind, bool has_ahead, std::string_view target,
                               bool goes_next_alone) {
  std::string position;
  switch (kind) {
    case 0:
      position = goes_next_alone
                     ? fmt::format("goes next, on its own: tested on its own onto {}, it merges as its own commit "
                                   "once it passes",
                                   target)
                     : std::string("tested on its own ahead of the merge queue, it merges first once it passes");
      break;
    case 1:
      position = has_ahead ? std::string("goes first, tested with the PRs ahead (and on its own beside them: passing "
                                         "on its own first, it merges ahead of them)")
                           : fmt::format("goes first, at the front of the merge queue: tested as itself onto {}",
                                         target);
      break;
    case 2:
      position = "passed on its own, it merges ahead of the merge queue";
      break;
    case 3:
      position = "goes first once the batch in flight merges";
      break;
    default:
      position = "its checks start ahead of the other waiting PRs";
      break;
  }
  return fmt::format("{}; {}", lead, position);
}

std::string_view put_first_lead(std::string_view text) {
  // Fixed openings of the sentences above, each cut before the target or a later detail. An
  // opening that no longer matches would leave the old position in the lead, and the next position
  // would be appended behind it.
  static constexpr std::string_view kPositions[] = {
      "goes next, on its own: tested on its own onto ",
      "tested on its own ahead of the merge queue, it merges first once it passes",
      "goes first, tested with the PRs ahead (and on its own beside them",
      "goes first, at the front of the merge queue: tested as itself onto ",
      "passed on its own, it merges ahead of the merge queue",
      "goes first once the batch in flight merges",
      "its checks start ahead of the other waiting PRs",
  };
  // A lead may hold "; " itself, so the text is cut only where a known position follows. "fix;
  // urgent; goes first once the batch in flight merges" passes over the first separator and gives
  // "fix; urgent".
  for (size_t at = text.find("; "); at != std::string_view::npos; at = text.find("; ", at + 2)) {
    const std::string_view rest = text.substr(at + 2);
    for (std::string_view p : kPositions)
      if (rest.starts_with(p)) return text.substr(0, at);
  }
  // The result is a view into `text` on both ways out, so it must not outlive the caller's string.
  return text;
}

std::optional<std::string> flow_first_note(const std::optional<std::string>& first, std::string_view target,
                                           const std::optional<std::string>& alone, bool put_first) {
  if (!first) return std::nullopt;
  // Kind 0 does not read `has_ahead`, so false is only a filler here. A change put first without a
  // reason to land alone gets the wording that merges ahead of the queue.
  return put_first_position(put_first_lead(*first), 0, false, target, put_first && alone.has_value());
}

std::string alone_position(std::string_view target, bool goes_first, const std::optional<std::string>& reason) {
  // Without a reason neither the target nor `goes_first` changes the sentence.
  if (!reason) return "first: tested on its own ahead of the merge queue; it merges first once it passes";
  if (goes_first)
    return fmt::format(
        "first and on its own ({}): goes next, tested on its own onto {}; it merges as its own commit once it passes",
        *reason, target);
  return fmt::format(
      "it merges on its own ({}): tested on its own onto {} beside the merge queue; it merges as its own commit once "
      "it passes",
      *reason, target);
}

bool joins_normally(const PriorityFacts& facts) {
  // For a put-first move the reason to land alone plays no part: it joins once it passed or leads
  // its train. A move not put first joins at once unless it has such a reason.
  if (facts.put_first) return facts.passed || facts.first_in_train;
  return !facts.alone || facts.passed || facts.first_in_train;
}

std::optional<PriorityText> priority_text(const PriorityFacts& facts) {
  // Tested before `joins_normally`, so an earlier failure is told even for a move that would
  // otherwise join.
  if (facts.earlier) {
    // When the engine still counts, the failure is put down to the CI config; otherwise the engine
    // is named.
    const std::string under = facts.earlier->engine_counts ? std::string("an earlier CI config")
                                                           : fmt::format("engine {}", facts.earlier->engine);
    return PriorityText{fmt::format("Failed on its own under {} ({}): its checks run again on their own; it rejoins "
                                    "the merge queue once they pass",
                                    under, core::joined(facts.earlier->failures, "; ")),
                        "again"};
  }
  if (joins_normally(facts)) return std::nullopt;
  // A reason to land alone wins over the fix lane's text. This line also guards the dereference of
  // `forward` below, which is reached only when `forward` is set. Past the gate without a reason,
  // the move is a put-first one.
  if (facts.alone || !facts.forward) return PriorityText{alone_position(facts.target, facts.put_first, facts.alone), "first"};
  return PriorityText{
      fmt::format("{}: tested on its own ahead of the merge queue; it merges first once it passes", *facts.forward),
      "fix"};
}

std::string alone_wait(std::string_view target, const std::optional<std::string>& reason,
                       const std::vector<uint64_t>& ahead,
                       const std::optional<std::pair<uint64_t, std::string>>& holder) {
  const std::string names = change_names(ahead, ", ");
  // The change's own reason wins over a holder ahead, and a holder over the general batch
  // sentence. With changes 12 and 15 ahead, the first sentence counts 2 and names both; the
  // holder's sentence uses neither.
  if (reason)
    return fmt::format("it merges on its own ({}): it waits for the {} ahead ({}) to merge, then it is tested on its "
                       "own onto {}",
                       *reason, ahead.size(), names, target);
  if (holder)
    return fmt::format("behind #{0}, which merges on its own ({1}): it joins the merge queue into {2} once #{0} merges",
                       holder->first, holder->second, target);
  return fmt::format("behind the batch in flight into {} ({}), which holds a PR that merges on its own: it joins the "
                     "merge queue once that batch merges",
                     target, names);
}

std::string alone_after_batch(std::string_view target, std::string_view reason, bool alone_in_flight,
                              uint64_t behind) {
  // `behind` and `target` are used only while the change is in flight alone; the other sentence
  // concerns a batch it already rides in.
  if (alone_in_flight)
    return fmt::format("it merges on its own ({}): tested on its own onto {} and merged as its own commit; the {} "
                       "behind it wait for it to merge",
                       reason, target, behind);
  return fmt::format("it merges on its own from the next batch on ({}): the batch in flight is never cancelled, so it "
                     "merges with it",
                     reason);
}

}  // namespace halvorix::daemon
