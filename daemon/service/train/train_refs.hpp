#pragma once
// Train refs and live trains: for every target the train publishes the
// commits of its first started prefixes under
// `refs/halvorix/train/<target>/<n>` on the repo's remote (only when the
// repo file on the target sets `publish_train_refs`, never for a shadow
// repo); the store records what is on the remote per target
// (`state/trainrefs/...`), and the live train of each target is what the
// `train` operation shows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/train/train_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// What is on the remote for one target: prefix number (decimal text) ->
// commit last pushed under it.
struct Published {
  std::string to;
  std::map<std::string, std::string> refs;
};

// "refs/halvorix/train/{target}/{n}".
std::string train_ref_name(std::string_view target, uint64_t n);

// A failed push is tried again no sooner than this.
inline constexpr uint64_t kRefsRetrySecs = 120;

// Brings the remote's train refs of the target to `wanted` ((n, commit));
// `failure` is the last failed push (error text, time), read and updated.
// Gives n -> commit on the remote afterwards, as far as is known.
std::map<uint64_t, std::string> push_train_refs(TenantService& service, const Repo& repo, std::string_view target,
                                                const std::vector<std::pair<uint64_t, std::string>>& wanted,
                                                std::optional<std::pair<std::string, uint64_t>>& failure);

// Pushes the refs of the first 16 started prefixes (none with `clear`),
// marks each prefix's `published` and records the live train.
void publish_train(TenantService& service, const Repo& repo, std::string_view target, LiveTrain train, bool clear);
// Forgets the target's live train and deletes all its train refs.
void clear_train_refs(TenantService& service, const Repo& repo, std::string_view target);

// The `train` operation's answer for (repo, to).
core::TrainAnswer train_answer(TenantService& service, std::string_view repo, std::string_view to);

// Whether the repo file as it stands on the target sets `publish_train_refs`
// (a missing or bad file gives the defaults: no).
bool target_publishes_train_refs(TenantService& service, const Repo& repo, std::string_view target);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Published> {
  using R = daemon::Published;
  static constexpr std::string_view name = "Published";
  static constexpr auto keys = KeyList{key("to", &R::to, must), key("refs", &R::refs, must)};
};

}  // namespace halvorix::base
