#pragma once
// The merge train step: for one repo and one train (the moves of one target
// that share a train key) it stacks the moves in queue order into a chain of
// prefix commits on the target's tip, reads what each prefix's checks said,
// has the train model plan the round, lands the passing prefix, starts and
// cancels the train's check jobs, tells every move where it stands and gives
// the train list: the member texts riding in the batches in flight.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/train/train_entry.hpp"

namespace halvorix::daemon {

struct TenantService;

// What the repo step hands through to the train unchanged.
struct TrainPass {
  const Repo& repo;
  std::filesystem::path mirror;
  // Called between the train's longer sub-steps, with no lock held: the repo
  // step acts there on the checks that ended meanwhile for moves not riding,
  // and, unless the train is in the middle of its chain (false), gives the
  // slots they gave back to the moves waiting for one.
  std::function<void(bool)> between = {};
};

// The booked verdict that answers for a commit under the config key: its
// own while it holds against the target's commit `to_sha` (its engine still
// counts, and it was judged on `to_sha` or on an older commit of `to` that
// both lead to the commit); else, unless `no_tree_reuse`, the verdict of
// another commit with the same tree for the same target, booked again for
// this one ("{on} (the tree judged as {commit:10})").
Result<std::optional<core::MoveVerdict>> verdict_for_commit(TenantService& service, const Repo& repo,
                                                            const std::filesystem::path& mirror, std::string_view commit,
                                                            std::string_view to, std::string_view to_sha,
                                                            std::string_view config, bool no_tree_reuse);

// One train's step. `siblings` are the member texts of the target's other
// trains; `views` are the repo's move views, updated in place.
Result<std::vector<std::string>> train_step(TenantService& service, const TrainPass& pass, std::string_view target,
                                            std::string_view train_key, const std::set<std::string>& siblings,
                                            const std::vector<TrainEntry>& entries, std::vector<MoveView>& views);

}  // namespace halvorix::daemon
