#pragma once
// Work item JSON for views: an open-work record shown with the two words a
// reader sorts on (`kind`: "red", "conflict" or "flake"; `item`: "fix",
// "rebase" or "advice") and a commit to look at even when the work names
// none.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The sha of the stored flow tip (under "flow/tips/") of the repo's target
// branch, or none.
std::optional<std::string> stored_tip_sha(TenantService& service, std::string_view repo, std::string_view branch);

// The view of a work record given in its own JSON form (an object; anything
// else starts from an empty object): "item" takes the record's "kind";
// "kind" becomes "flake" (whose "grey", or a key beginning "flake/"), else
// "conflict" (an item "rebase"), else "red"; an empty "head" is filled from
// the first item that names one, else from the stored tip of its target,
// else null.
nlohmann::json work_item_json(TenantService& service, nlohmann::json work);
// The same for the record itself: its own JSON form, or an empty object when
// it cannot be written.
nlohmann::json work_item_json(TenantService& service, const Work& work);

}  // namespace halvorix::daemon
