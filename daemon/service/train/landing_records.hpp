#pragma once
// What a landing writes down besides its facts: the latency-goal line of
// each landed change (goal/landed-<day>.ndjson), the intent text of a
// change, and the landing in flight: a record written before the first
// push or forge merge of a batch and removed once its bookkeeping is done,
// so that a daemon killed between the forge's merge and the landing's
// records finds the landing again after its restart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "forge/forge_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One landed change as the latency goal keeps it.
struct LandedGoal {
  std::string repo;
  std::string to;
  std::optional<uint64_t> change;
  std::string head;
  std::string commit;
  uint64_t at = 0;
  uint64_t green = 0;  // the earliest booking time of a green verdict of the head; 0 when none
  std::string before;  // the target's commit the batch was built on
  std::string title;
  std::string intent;
  uint64_t fix_lane = 0;
};

// The line's JSON: repo, to, change (null without), head, commit, at, green;
// then before, title and intent when not empty; then fix_lane when not 0.
std::string landed_goal_line(const LandedGoal& goal);
// Appends the line to "goal/landed-<day of at>.ndjson".
Status append_landed_goal(const seam::TenantStore& store, const LandedGoal& goal);
// Whether a goal line of (repo, to, head) stands in the day files from the
// day of `since` to the day of `now`.
bool landed_goal_recorded(const seam::TenantStore& store, std::string_view repo, std::string_view to,
                          std::string_view head, uint64_t since, uint64_t now);

// The intent of a change's description: its first line that begins (trimmed)
// with "judging:" and its first paragraph that is not empty and does not,
// each trimmed and joined by a line break, scrubbed for showing and cut to
// 600 characters; empty when there is neither.
std::string read_change_intent(std::string_view description);

// ---- the landing in flight ----------------------------------------------------

// One change of a landing in flight, with what its bookkeeping reads.
struct PendingEntry {
  forge::ForgeChange change;
  std::string head;
  std::string commit;  // the tested commit
  friend bool operator==(const PendingEntry&, const PendingEntry&) = default;
};

struct PendingLanding {
  std::string repo;
  std::string target;
  std::string base;
  std::string what;
  std::string how;  // "push" or "forge_merge"
  uint64_t at = 0;
  std::vector<PendingEntry> entries;
  friend bool operator==(const PendingLanding&, const PendingLanding&) = default;
};

// "state/landing/{repo}/{target}.json" with both path keys.
std::string pending_landing_key(std::string_view repo, std::string_view target);
Status write_pending_landing(const seam::TenantStore& store, const PendingLanding& landing);
// None when there is none; an error when it cannot be read; a record that
// does not parse is an error naming its key.
Result<std::optional<PendingLanding>> read_pending_landing(const seam::TenantStore& store, std::string_view repo,
                                                           std::string_view target);
// Every landing in flight of the repo (records that do not read are left
// out).
std::vector<PendingLanding> pending_landings_of(const seam::TenantStore& store, std::string_view repo);
Status drop_pending_landing(const seam::TenantStore& store, std::string_view repo, std::string_view target);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::LandedGoal> {
  using T = halvorix::daemon::LandedGoal;
  static constexpr std::string_view name = "Landing";
  static constexpr auto keys =
      KeyList{key("repo", &T::repo, must),   key("to", &T::to, must),         key("change", &T::change),
              key("head", &T::head, must),   key("commit", &T::commit, must), key("at", &T::at, must),
              key("green", &T::green, must), key("before", &T::before, omit_empty),
              key("title", &T::title, omit_empty), key("intent", &T::intent, omit_empty),
              key("fix_lane", &T::fix_lane)};
};
