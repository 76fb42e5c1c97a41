#pragma once
// A conflict that no rule settles, handed on: the change's open work
// rewritten with one conflict work item (what each side changed since the
// merge base, how to reproduce the merge, what reached the target since),
// or, when someone already works on the branch, a conflict item added to
// their work telling them to merge the settled result in themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/work_item.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::conflicts {

// What the conflict step hands its work actions.
struct ConflictContext {
  TenantService* service = nullptr;
  const Repo* repo = nullptr;
  std::filesystem::path mirror;
  const seam::TenantStore* store = nullptr;
  std::string from;
  std::string to;
  ChangeRecord change;
  std::string head;
  std::string onto;
  std::vector<std::string> files;
  std::vector<std::string> no_rule;
  std::optional<std::vector<core::Cause>> moved_on;  // worked out once per step
};

// The rebase target of a conflicting move ("work-onto/{repo dir}/{escaped
// branch}.json"): one head and the target tip its rebase work is onto, as
// [head, onto] in compact JSON. Records of the earlier form, an object
// {"head", "tip"}, read the same.
std::string work_onto_key(std::string_view repo, std::string_view from);
Status write_rebase_target(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                           std::string_view head, std::string_view onto);
// The stored base when the record is of `head`; none when absent or of
// another head; "{key} does not read" when it is not a pair of texts.
Result<std::optional<std::string>> read_rebase_target(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view from, std::string_view head);
// The stored (head, onto) whatever its head: the conflict step asks whether
// the work was handed for another tip.
Result<std::optional<std::pair<std::string, std::string>>> read_work_onto(const seam::TenantStore& store,
                                                                          std::string_view repo,
                                                                          std::string_view from);

// The conflict work item of an entry.
core::WorkItem conflict_work_item(const ConflictEntry& entry, std::string_view repo, std::string_view from,
                                  std::string_view to, std::string_view head, std::string_view onto);

// What reached the target since the merge base and touched a conflicting
// file, oldest first (kept in the entry too).
const std::vector<core::Cause>& moved_on(ConflictContext& ctx);

// Replaces the causes of the held conflict items when the target moved.
Status refresh_held_causes(ConflictContext& ctx);

Status raise_conflict_work(ConflictContext& ctx);
Status note_held(ConflictContext& ctx);

}  // namespace halvorix::daemon::conflicts
