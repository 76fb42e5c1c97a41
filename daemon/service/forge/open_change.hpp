#pragma once
// Opening a change request on the forge from one branch into another: a
// repo in shadow mode only records that it would have; otherwise the repo's
// cached forge client opens it. Used by the tenant operations (a flaky
// test's fix reported by an agent), by the asks step (a branch `done`
// asked for) and by the repo step's promotion of branches whose branch file
// says `promote: auto`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The words a change is opened with; each optional.
struct ChangeTexts {
  std::optional<std::string> title;
  std::optional<std::string> body;
};

// Title "{from} → {to}" and body "Opened by Halvorix: {reason}." unless the
// texts give their own.
Status open_change(TenantService& service, const Repo& repo, std::string_view from, std::string_view to,
                   std::string_view reason, const ChangeTexts& texts);
// The repo step's promotion: each branch file of the repo's targets (or
// its configuration branch) that says `promote: auto`, but `default` and one
// whose `to` is its own branch, gets a change from its branch into its `to`
// opened while the branch has commits its target lacks and no listed change
// goes from it into `to`. The count of those commits is asked of git once
// for each pair of tips. Stops at the first opening that fails, which is
// the error; a count git cannot give skips its branch.
Status promote_branches(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        BranchFileCache& files);

inline Status open_change_default(TenantService& service, const Repo& repo, std::string_view from,
                                  std::string_view to, std::string_view reason) {
  return open_change(service, repo, from, to, reason, {});
}

}  // namespace halvorix::daemon
