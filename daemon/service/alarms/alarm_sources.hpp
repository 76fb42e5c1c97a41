#pragma once
// The alarms report's sources as pure builders: each takes the copies the
// report made of its tables (or the texts of the files it read) and gives the
// source's alarms in order. The report (alarms_report.cpp) gathers the
// inputs; the builders keep nothing and take no lock, so a test hands them a
// fixture state. Shared rules first, then the groups in report order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error_records.hpp"
#include "core/work_records.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/alarm.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {
struct BlockedPromotion;
}

namespace halvorix::daemon::alarms {

using RepoBranchKey = std::pair<std::string, std::string>;

// ---- shared rules ---------------------------------------------------------

// now − then, 0 when then is later.
uint64_t age_of(uint64_t now, uint64_t then);
// "HH:MMZ" of the UTC day.
std::string clock_time(uint64_t t);
// The first 10 bytes (the whole text when shorter).
std::string short_head(std::string_view head);
// Few samples (under 3): `few`. Else twice the 90th percentile (saturating),
// at least 2 × max(pass, 1).
uint64_t learned_alarm_limit(std::vector<uint64_t> samples, uint64_t few, uint64_t pass_secs);
// "{} min" under an hour, "{} h" under a day, else "{} d" (rounded down).
std::string duration_words(uint64_t secs);

// ---- service, loop, update, secret and heal alarms --------------------------

// Forgets the records an hour old or more, then reports the rest.
std::vector<Alarm> supersede_alarms(std::map<RepoBranchKey, std::pair<double, uint64_t>>& records, uint64_t now);

// A cancelled job of the job table (one whose cancel instant is set).
struct CancelledJob {
  std::string repo;
  std::string key;
  uint64_t number = 0;
  std::string reason;
  double cancelled_secs = 0;                             // since the cancel
  std::vector<std::pair<std::string, std::string>> runs;  // (check, backend)
  std::optional<std::string> holds;
};
// `cleanup.failed` of each job cancelled more than `grace_secs` ago (strictly)
// and still in the table, its runs written ": {check} on {backend}".
std::vector<Alarm> cleanup_failed_alarms(const std::vector<CancelledJob>& jobs, double grace_secs = 30.0);

// The process-wide failures to look at a repo's events: (scope, subject) ->
// the error. `event.error` of the entries filed under this service's scope.
using EventFailures = std::map<std::pair<std::string, std::string>, std::string>;
std::vector<Alarm> event_error_alarms(const EventFailures& failures, std::string_view scope);

// (repo, branch, text) of each move text that begins "placement: ".
struct PlacementWait {
  std::string repo;
  std::string branch;
  std::string text;
  friend bool operator==(const PlacementWait&, const PlacementWait&) = default;
};
std::vector<PlacementWait> placement_waits(const std::map<RepoBranchKey, std::string>& move_texts);

// `cleanup.failed` of the check rooms and job leftovers that could not be
// cleaned, (what, why) in the order booked, for those of this tenant
// ("<tenant>/…" or "<tenant> …").
std::vector<Alarm> unclean_room_alarms(const std::vector<std::pair<std::string, std::string>>& rooms,
                                       std::string_view tenant);
// `log.truncated` of each log cut short (name, bytes dropped) whose name
// begins with the tenant's prefix ("<tenant>/").
std::vector<Alarm> log_cut_alarms(const std::vector<std::pair<std::string, uint64_t>>& cuts, std::string_view tenant);

// The last run of each `on:` event on a target: an error, and a blocking red.
std::vector<Alarm> triggered_run_alarms(const std::vector<EventRun>& runs);

// From the home's files (none: missing); a file that is not JSON gives none.
std::optional<Alarm> rolled_back_alarm(const std::optional<std::string>& update_json, uint64_t now);
// `holds_engine`: the install's update channel names this tenant as the one
// that holds the engine's repo (its detail then carries the evidence).
std::optional<Alarm> watchdog_restart_alarm(const std::optional<std::string>& watchdog_json, uint64_t now,
                                            bool holds_engine = false);
std::vector<Alarm> unsigned_update_alarms(std::vector<std::pair<std::string, std::string>> refused,
                                          const std::optional<std::string>& update_json, uint64_t now);
std::optional<Alarm> loop_restarted_alarm(const std::optional<std::string>& run_watchdog_json,
                                          std::string_view tenant, uint64_t now);

// `work.stale` of each stale work item ((repo, branch) -> (since, reason))
// older than the limit learned from how long retiring stale work took
// (`samples`, the numbers of "watch/stale_work.json"; none: unreadable).
std::vector<Alarm> stale_work_alarms(const std::map<RepoBranchKey, std::pair<uint64_t, std::string>>& stale,
                                     const std::optional<std::vector<uint64_t>>& samples, uint64_t pass_secs,
                                     uint64_t now);
// The numbers of "watch/stale_work.json"; none when it is not a list of
// whole numbers.
std::optional<std::vector<uint64_t>> stale_work_samples(const std::optional<std::string>& text);

// What the loop's stall forms read.
struct LoopStall {
  uint64_t last_pass = 0;
  uint64_t passes_running = 0;
  std::vector<std::string> stuck_texts;  // passes and steps stuck past 120 s
  std::vector<std::pair<std::string, std::string>> stuck_steps;  // (repo, text) of steps under way past 120 s
  struct Stuck {
    std::string task;
    std::string repo;
    std::string text;
    uint64_t bound = 0;
    bool running = false;     // the repo's pass is under way
    uint64_t quiet_secs = 0;  // since the pass last showed life
  };
  std::vector<Stuck> stuck;  // the loop health's entries
  std::string load_text;
};
std::vector<Alarm> stall_loop_alarms(const LoopStall& in, std::string_view tenant, uint64_t now);

std::vector<Alarm> failed_heal_alarms(const std::vector<Heal>& failed);
std::vector<Alarm> recent_heal_alarms(const std::vector<Heal>& recent, uint64_t now);

struct ServiceState {
  std::string backend;
  std::string service;
  bool up = true;
  std::string why;
};
std::vector<Alarm> service_down_alarms(const std::vector<ServiceState>& services);

// "secret.stale" for each listed secret, in listing order, that has gone
// unused for more than three times the longest gap between uses.
std::vector<Alarm> stale_secret_alarms(const std::vector<store::SecretInfo>& listing, uint64_t now);

// `masked`: the install compute mask applied to a detail.
std::vector<Alarm> panic_alarms(const std::vector<CaughtPanic>& panics,
                                const std::function<std::string(std::string_view)>& masked);
std::vector<Alarm> repo_error_alarms(const std::map<std::string, std::string>& errors,
                                     const std::map<std::string, std::string>& errors_said);
std::optional<Alarm> decisions_slow_alarm(bool pressure_noted);

// ---- forge, agent, budget and work alarms ----------------------------------

// (client key, its budget report) in key order; gathered for every client.
std::vector<Alarm> forge_budget_alarms(const std::vector<std::pair<std::string, nlohmann::json>>& reports);

struct AgentDay {
  std::optional<std::string> block;
  std::optional<double> dollar_cap;
  std::optional<uint64_t> token_cap;
  double dollars = 0;
  uint64_t tokens = 0;
};
std::optional<Alarm> agent_budget_alarm(const AgentDay& day, std::string_view tenant);
std::optional<Alarm> agents_none_alarm(const std::vector<std::string>& waiting, uint64_t window_secs,
                                       std::string_view tenant);
std::vector<Alarm> api_error_alarms(const std::map<std::string, std::string>& errors);
std::optional<Alarm> judging_paused_alarm(const std::optional<std::string>& reason, bool marker_fresh,
                                          const std::vector<MoveView>& moves, std::string_view tenant);
std::vector<Alarm> wait_unexplained_alarms(const std::vector<MoveView>& moves);

struct LadderItem {
  std::string repo;
  std::string key;
  uint64_t attempts = 0;
  uint64_t refunded = 0;
  uint64_t rungs = 0;
  bool held = false;
  bool needs_work = true;
  bool superseded = false;  // its move is superseded
};
std::vector<Alarm> ladder_exhausted_alarms(const std::vector<LadderItem>& items);
// The backlog's entries ({"backlog", "age_secs", "repo", "from", "blocks",
// "why"}) past the claim time, by repo.
std::vector<Alarm> work_unclaimed_alarms(const std::vector<nlohmann::json>& backlog, uint64_t claim_secs);
std::vector<Alarm> move_error_alarms(const std::vector<MoveView>& moves, const std::map<RepoBranchKey, std::string>& notes);

struct RepoSpendToday {
  std::string repo;
  DayBudget budget;
  std::optional<std::pair<double, uint64_t>> spent;  // (dollars, minutes); none: unread
};
std::vector<Alarm> budget_alarms(const std::vector<RepoSpendToday>& repos);

// ---- backend and placement alarms ------------------------------------------

// The texts joined with " ; ", cut to 200 characters and "…".
std::string join_capped(const std::set<std::string>& texts);
// "infra incident on {} since {}: check results with signature `{}` are void
// and their checks run again once it clears".
std::string infra_incident_note(std::string_view backend, uint64_t since, const std::set<std::string>& sigs);
// The incidents in force (not cleared), each shown by `display` of its key.
std::vector<Alarm> incident_alarms(const std::vector<tripwire::Incident>& incidents,
                                   const std::function<std::string(const tripwire::Incident&)>& display);
struct BackendChange {
  std::string backend;  // as the tenant knows it
  uint64_t at = 0;
  std::vector<std::string> summary;
  std::optional<std::pair<uint32_t, uint32_t>> verdicts;  // (green, red) of the tenant's since
};
std::vector<Alarm> backend_changed_alarms(const std::vector<BackendChange>& changes, uint64_t now);

// The breakers (name order) of the tenant's backends and of the install's
// compute: "backend.healed" a day after one closed, "backend.down" while open.
// `pid`: this process, whose claimed trial counts as running.
std::vector<Alarm> breaker_alarms(const std::vector<std::pair<std::string, Breaker>>& breakers, uint64_t now,
                                  uint32_t pid);
// The same of the breakers in force for the tenant (its own store's and the
// install's for its own compute), with this process's id.
std::vector<Alarm> backend_incident_alarms(const seam::TenantStore& tenant, uint64_t now);

// The backend probe's findings: per backend why it cannot take checks now
// ("backend.isolation" for a note that begins "isolation: ", else
// "backend.environment"), then per requirement why no backend serves it
// ("check.unplaceable"), each subject the name.
std::vector<Alarm> probe_finding_alarms(const std::map<std::string, std::string>& backends,
                                        const std::map<std::string, std::string>& requirements);

// The placement notes: (repo, branch) -> why the move's checks have not started.
using PlacementNotes = std::map<RepoBranchKey, std::string>;
std::vector<Alarm> placement_disk_alarms(const PlacementNotes& notes);
// A repo whose last pass a full disk failed (`errors`: the operator's text of
// each repo's pass error), unless a placement note of the repo says the disk
// already.
std::vector<Alarm> pass_disk_alarms(const std::map<std::string, std::string>& errors, const PlacementNotes& notes);
std::vector<Alarm> placement_wait_alarms(const MovesByRepo& moves_by_repo,
                                         const std::set<RepoBranchKey>& noted,
                                         const std::map<RepoBranchKey, std::string>& last_placement);
std::vector<Alarm> placement_environment_alarms(const PlacementNotes& notes);
std::vector<Alarm> placement_memory_alarms(const PlacementNotes& notes);
// Subjects of the backends that run checks as the daemon's own user.
std::vector<Alarm> unisolated_alarms(const std::vector<std::string>& subjects);
// (joined host's backend, its live link's status text: none when offline),
// in key order: "host.outdated" for each whose status says it is outdated.
std::vector<Alarm> host_outdated_alarms(const std::vector<std::pair<std::string, std::optional<std::string>>>& hosts);
// (repo, whether it may use any backend now), in registry order.
std::vector<Alarm> backend_none_alarms(const std::vector<std::pair<std::string, bool>>& repos);

// ---- flow, change, landing and conflict alarms -----------------------------

// target.red and queue.paused, repo by repo.
std::vector<Alarm> queue_alarms(const MovesByRepo& moves_by_repo);
// The same of one repo's moves.
std::vector<Alarm> queue_alarms(std::string_view repo, const std::vector<MoveView>& moves);

// `stall.flow` of each (item, stall text) of the repo's flow, in order.
std::vector<Alarm> flow_stall_alarms(std::string_view repo, const std::vector<std::pair<std::string, std::string>>& stalls);

// `promotion.blocked` of each blocked promotion of the repo, in order: its
// claim's holder, else whether it waited the claim time `claim_secs` (then
// it goes to the owners) or not yet (it is out to the repo's people).
std::vector<Alarm> promotion_blocked_alarms(std::string_view repo, const std::vector<BlockedPromotion>& blocked,
                                            uint64_t claim_secs, uint64_t now);

// `stall.live`: the oldest change that landed and is not live yet, when it
// has waited longer than the normal time from landing to live.
std::optional<Alarm> stall_live_alarm(uint64_t secs, uint64_t normal_secs, std::string_view what,
                                      std::string_view tenant);

// What the unseen-change forms read beyond the seen entries.
struct SeenInputs {
  events::ListedMap listed;
  // The stored moves, read while the alarms are worked out; none reads as
  // no moves.
  const MovesByRepo* moves_by_repo = nullptr;
  // repo -> (pick-up limit, test limit).
  std::map<std::string, std::pair<uint64_t, uint64_t>> limits;
  // repo -> " Its pass has run …", " Its last pass ended …" or " No pass …".
  std::function<std::string(std::string_view repo)> pass_note;
  // Whether the moot step holds (repo, head branch, sha).
  std::function<bool(std::string_view repo, std::string_view branch, std::string_view sha)> moot;
};
std::vector<Alarm> unseen_change_alarms(const SeenInputs& in, uint64_t now);

// (repo, target) -> the note of its last landing that did not go.
std::vector<Alarm> landing_alarms(const std::map<RepoBranchKey, std::string>& notes);
// (repo, target) -> why its repo file there is not believed.
std::vector<Alarm> repo_config_alarms(const std::map<RepoBranchKey, std::string>& doubted);
std::vector<Alarm> pass_empty_alarms(const std::map<std::string, uint64_t>& unjudged);
std::vector<Alarm> move_age_alarms(const std::map<std::tuple<std::string, std::string, std::string>, uint64_t>& since,
                                   uint64_t now);

// A move of a repo watched beside another CI, with when the other CI
// finished on its head (none: not known, or not readable) and whether a
// comparison that still counts is booked for the head.
struct ShadowHeadSeen {
  const MoveView* move = nullptr;
  std::optional<uint64_t> theirs_at;
  bool compared = false;
};
// `shadow.stall`: the other CI finished on a head an hour or more ago
// (3,601 s) and no comparison that counts is booked for it.
std::vector<Alarm> shadow_stall_alarms(const std::vector<ShadowHeadSeen>& heads, uint64_t now);

struct ConflictBooks {
  std::map<RepoBranchKey, std::string> stalled;
  std::map<RepoBranchKey, std::pair<uint64_t, std::string>> awaiting_person;
  std::map<RepoBranchKey, std::pair<std::string, std::string>> refused_regenerations;  // (head, text)
  std::map<RepoBranchKey, std::pair<std::string, std::string>> undeclared_drivers;     // (head, text)
};
std::vector<Alarm> conflict_alarms(const ConflictBooks& books, const std::vector<MoveView>& moves, uint64_t now);
std::vector<Alarm> check_flaky_alarms(const std::vector<core::Recheck>& rechecks, uint64_t now);

// ---- the members' words ------------------------------------------------------

// What the members' wording rule reads.
struct MembersInputs {
  std::set<std::string> backend_names;
  // The moves as shown (shared); none reads as no moves.
  std::shared_ptr<const std::vector<MoveView>> open_items;
  std::map<RepoBranchKey, core::Waiting> waits;
  std::map<std::string, std::string> loop_texts;
  std::map<RepoBranchKey, core::Waiting> landings;
};
// Each alarm kept, reworded or dropped, in order.
std::vector<Alarm> explain_alarms(const std::vector<Alarm>& alarms, const MembersInputs& in);
// The operator's list: the report's alarms the members' list lacks as they
// stand (the same name, subject and detail); for hooks also those of the
// hook kinds.
std::vector<Alarm> operator_alarms(const std::vector<Alarm>& report, const std::vector<Alarm>& members, bool for_hooks);

}  // namespace halvorix::daemon::alarms
