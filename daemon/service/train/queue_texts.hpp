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

// Move judging's sentence of a change that merges on its own.
std::string alone_position(std::string_view target, bool goes_first, const std::optional<std::string>& reason);

// A change kept out of the batches; `holder` is a change ahead that merges
// on its own (its number and reason).
std::string alone_wait(std::string_view target, const std::optional<std::string>& reason,
                       const std::vector<uint64_t>& ahead,
                       const std::optional<std::pair<uint64_t, std::string>>& holder);

// A stacked change that goes on its own.
std::string alone_after_batch(std::string_view target, std::string_view reason, bool alone_in_flight,
                              uint64_t behind);

}  // namespace halvorix::daemon
