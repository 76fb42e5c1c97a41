#pragma once
// The tenant's releases as the `releases` answer lists them: each merge into
// a target branch that releases (one with a landing record) within a window,
// gathered from the landing goal lines and the landing records; and the
// release series that the tenant's branch files declare.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

struct TenantService;
struct Landing;
struct GoalLanding;

// A landed commit that went live: the install swapped in the release built
// from it. `landed` is the landing time the swap's record carries (0: none).
struct LiveRecord {
  std::string repo;
  std::string to;
  std::string commit;
  uint64_t landed = 0;
  uint64_t live = 0;
};

// The live records of `repo`'s landed commits (the goal lines' and the
// landing records' tips) in the supervisor's swap records (the lines of
// swaps.ndjson, then update.json): a record that was not rolled back and
// says when it went live matches by its `commit`, or, for a landing tip,
// by the version its release step published (its `version`, else `to`).
std::vector<LiveRecord> live_records_from_swaps(const std::vector<nlohmann::json>& swaps, std::string_view repo,
                                                const std::vector<Landing>& landings,
                                                const std::vector<GoalLanding>& goals);
// The same from the home's records, for the repo whose releases the update
// channel follows when the channel names this tenant; none otherwise.
std::vector<LiveRecord> landed_live_times(TenantService& service, const std::vector<Landing>& landings,
                                          const std::vector<GoalLanding>& goals);

// The releases from `from` on, newest first: the goal lines of targets with
// a landing record grouped by (repo, to, commit), the earliest line's time
// as `landed` and their change numbers ascending; each landing record's tip
// within the window with its first-seen time (its run time when never seen)
// when no line names it. Entries: repo, to, commit, landed, changes, live
// (the earliest live record of the same repo, target and commit, else null)
// and landed_to_live_secs (from the live record's landing time, else the
// release's, never below 0), and `steps` for the commit at its landing
// record's tip.
nlohmann::json releases_from_records(const std::vector<Landing>& landings, const std::vector<GoalLanding>& goals,
                                     const std::vector<LiveRecord>& lives, uint64_t from);
// The same from the tenant's records.
nlohmann::json tenant_releases(TenantService& service, uint64_t from);

// {repo, from, to, name, series} for each branch file under `.ci/` on each
// registered repo's target whose `on.landed` holds a release step (the first
// counts); a registry, listing or file that does not read is passed over.
nlohmann::json release_series_list(TenantService& service);

}  // namespace halvorix::daemon
