#pragma once
// The conflict step of a move whose head does not merge onto its target's
// tip: the entry of (repo, branch) kept up to date, the conflicting files
// sorted into those a rule settles and those none does, where the change's
// work stands, and the conflict verdict carried out (start the mechanical
// attempt, push the settled merge, hand the conflict on, or add the settled
// merge to the work of whoever holds the branch). Runs on the repo's pass
// thread under the repo's work lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/verdict_text.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "seam/store.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon::conflicts {

// A commit status the move judge posts for the head.
struct StatusNote {
  std::string head;
  std::string line;  // at most 140 characters
  core::StatusState mark = core::StatusState::pending;
};

struct SettleAnswer {
  std::vector<StatusNote> notes;
  std::string text;  // the move's why
};

// The files of the conflict that a built-in driver needing a merge base
// would take but that the merge base of head and tip lacks.
std::vector<std::string> created_on_both_sides(const std::filesystem::path& mirror, const zazo::MergeDrivers& drivers,
                                               const std::vector<std::string>& files, std::string_view head,
                                               std::string_view onto);

Result<SettleAnswer> settle_conflicts(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      forge::Forge& forge, const seam::TenantStore& store, std::string_view from,
                                      std::string_view to, const ChangeRecord& change, std::string_view head,
                                      std::string_view onto, const std::vector<std::string>& files);

}  // namespace halvorix::daemon::conflicts
