#pragma once
// The tenant's releases as the `releases` answer lists them: each merge into
// a target branch that releases (one with a landing record) within a window,
// gathered from the landing goal lines and the landing records; and the
// release series that the tenant's branch files declare.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct TenantService;
struct Landing;
struct GoalLanding;

// The releases from `from` on, newest first: the goal lines of targets with
// a landing record grouped by (repo, to, commit), the earliest line's time
// as `landed` and their change numbers ascending; each landing record's tip
// within the window with its first-seen time (its run time when never seen)
// when no line names it. Entries: repo, to, commit, landed, changes, live
// and landed_to_live_secs (null: the flow to live is not kept here), and
// `steps` for the commit at its landing record's tip.
nlohmann::json releases_from_records(const std::vector<Landing>& landings, const std::vector<GoalLanding>& goals,
                                     uint64_t from);
// The same from the tenant's records.
nlohmann::json tenant_releases(TenantService& service, uint64_t from);

// {repo, from, to, name, series} for each branch file under `.ci/` on each
// registered repo's target whose `on.landed` holds a release step (the first
// counts); a registry, listing or file that does not read is passed over.
nlohmann::json release_series_list(TenantService& service);

}  // namespace halvorix::daemon
