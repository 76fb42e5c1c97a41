#pragma once
// Draft flips: per change, when it was turned draft and at which head, the
// text under which the train dropped it, and the durations of the repo's
// completed flips (`flips/<repo>.jsonl`, one number a line), from which the
// train learns how long a flip here usually lasts; and the train's rules for
// a draft that rides in it: keep its place while its batch is tested and it
// may come back in time, drop it otherwise.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// "flips/{repo dir}.jsonl".
std::string flips_key(std::string_view repo);
Status append_flip(const seam::TenantStore& store, std::string_view repo, double secs);
// The repo's flip durations in the order written; lines that do not read
// are passed over.
std::vector<double> read_flips(const seam::TenantStore& store, std::string_view repo);

// Move judging's note of an open change's draft state at each pass.
void note_draft_state(TenantService& service, std::string_view repo, std::string_view branch,
                      std::string_view head, bool draft, bool in_train);
// The text the train dropped the change under, while its head is the flip
// record's.
std::optional<std::string> flip_drop_text(TenantService& service, std::string_view repo, std::string_view branch,
                                          std::string_view head);
// Stores the drop message in the change's flip record, when it has one.
void note_flip_dropped(TenantService& service, std::string_view repo, std::string_view branch,
                       std::string_view message);
// When the change was turned draft at this head, if the flip record says.
std::optional<uint64_t> flip_turned_at(TenantService& service, std::string_view repo, std::string_view branch,
                                       std::string_view head);

// The nearest-rank 90th percentile of the last 20 durations; none without any.
std::optional<uint64_t> flip_p90(const std::vector<double>& durations);

// ---- the train's draft rules -----------------------------------------------

struct DraftKept {
  uint64_t depth = 0;  // the prefix that holds it
  std::string text;
  uint64_t deadline = 0;
};

// The depth of the batch that holds a draft at `position`: the deepest
// prefix from it on that is judging, waiting to start or not started; its
// own when none deeper is, and none when its own is not in those states.
std::optional<uint64_t> draft_batch_depth(const std::vector<uint8_t>& states, uint64_t position);

// "draft: its place in the merge queue is kept while its batch is tested;
// dropped if still draft when it would merge".
inline constexpr std::string_view kDraftKeptShort =
    "draft: its place in the merge queue is kept while its batch is tested; dropped if still draft when it would "
    "merge";

// Keep or drop one draft. `eta_of` gives the largest eta of prefixes 1..d,
// `start_of` the start of prefix d's job. Gives the kept record or the drop
// reason.
struct DraftDecision {
  std::optional<DraftKept> kept;
  std::string dropped;  // the reason, when not kept
};
DraftDecision decide_draft(std::string_view target, const std::optional<uint64_t>& position,
                           const std::vector<uint8_t>& states, const std::function<double(uint64_t)>& eta_of,
                           const std::function<std::optional<uint64_t>(uint64_t)>& start_of,
                           std::optional<uint64_t> turned, std::optional<uint64_t> p90, uint64_t now);
// "draft: dropped from the merge queue for {}, still draft {}; it rejoins
// when marked ready".
std::string draft_drop_message(std::string_view target, std::string_view reason);

}  // namespace halvorix::daemon
