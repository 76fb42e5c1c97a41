#pragma once
// Lookups that the moot step, the planner and the API views share: a trial
// merge counted when the zazo store did not remember it, and the check keys
// of a change as they stand on it merged onto a base. None keeps state of
// its own; any thread may call them (the counter is one atomic addition,
// the zazo store has its own lock).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/check_keys.hpp"

namespace halvorix::daemon {

struct TenantService;
struct OpenChange;

// The merge of `head` onto `base` through the zazo store: the merged commit
// (the head itself when it already holds the base), none when the two do
// not merge, or an error. One the zazo store did not remember adds one to
// the service's count of such merges, whether it then merges or fails.
Result<std::optional<std::string>> counted_trial_merge(TenantService& service, const Repo& repo,
                                                       const std::filesystem::path& mirror, std::string_view base,
                                                       std::string_view head);

// The paths the move from `base` to `head` changes (`diff --name-status
// --no-renames base...head` through the zazo store), in one shared, read-only
// list; empty when git cannot tell.
std::shared_ptr<const std::vector<std::string>> shared_move_paths(TenantService& service, const Repo& repo,
                                                                  const std::filesystem::path& mirror,
                                                                  std::string_view base, std::string_view head);

// The open changes of a repo by number.
using ChangesByNumber = std::map<uint64_t, const OpenChange*>;

// The check keys and stored results of change `number`'s checks as they
// stand on its head merged onto `base`, under the branch file that merge
// carries for the move into `target`. Empty when the change is unknown, no
// base is given (then no git runs), the two do not merge, or any step
// fails.
CheckKeyMap merged_check_keys(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                              const ChangesByNumber& changes, uint64_t number, const std::optional<std::string>& base,
                              std::string_view target);

}  // namespace halvorix::daemon
