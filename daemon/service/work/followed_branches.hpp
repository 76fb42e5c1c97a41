#pragma once
// Followed branches: a merged change's branch is followed after its merge;
// commits pushed to it afterwards belong to no change, so the repo's pass
// opens a new change from the branch into the same target, saying why. A
// branch that has an open change again, or is gone, is no longer followed.
// A refused opening is recorded once as a failed heal and shows as an
// error row among the repo's moves on every pass that fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "seam/store.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

struct TenantService;

// One followed branch: the branch, the target it merged into, the change
// that merged (0: none), the head that merged, when following began.
struct Followed {
  std::string from;
  std::string to;
  uint64_t number = 0;
  std::string head;
  uint64_t at = 0;
  friend bool operator==(const Followed&, const Followed&) = default;
};

// "followed/{repo dir}.json".
std::string followed_key(std::string_view repo);
// The refs whose tips the followed-change step reads, in one batch: for
// each entry "refs/heads/{from}", then "refs/heads/{to}", in list order.
std::vector<std::string> followed_branch_refs(const std::vector<Followed>& list);
// The repo's followed list; empty when there is none.
Result<std::vector<Followed>> read_followed(const seam::TenantStore& store, std::string_view repo);
Status write_followed(const seam::TenantStore& store, std::string_view repo, const std::vector<Followed>& list);
// Follows a change (replacing an earlier entry of the same branch), or with
// no entry stops following the branch; the list stays sorted by branch.
Status set_followed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                    const std::optional<Followed>& entry);
// Follows the branch of a change that merged at `head`, from now on.
Status note_followed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                     std::string_view to, uint64_t number, std::string_view head);

// Works the repo's followed branches off; gives the error rows of openings
// the forge refused.
Result<std::vector<MoveView>> follow_up_branches(TenantService& service, const Repo& repo,
                                                 const std::filesystem::path& mirror, const seam::TenantStore& store,
                                                 forge::Forge* forge, const std::vector<OpenChange>& changes);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Followed> {
  using T = halvorix::daemon::Followed;
  static constexpr std::string_view name = "Followed";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("from", &T::from, must), key("to", &T::to, must),
                                          key("number", &T::number, must), key("head", &T::head, must),
                                          key("at", &T::at, must)};
};
