#pragma once
// The flow step at the end of a repo's pass: it follows each target branch's
// head (one tip record a target under `flow/tips/`, the fact `advanced` when
// a head moves) and measures how far each open promotion lags behind its
// source branch (held in memory for the flow view).
// Calls: the mirror (one batch resolve, one `git log` a promotion), the
// store, the facts log and the promotion table. Called by: the repo pass;
// the flow view and the stall rule read what it keeps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

struct TenantService;

// A target branch's head as the flow step follows it.
struct Tip {
  std::string repo;
  std::string branch;
  std::string sha;
  uint64_t since = 0;           // when this head was first seen here
  std::vector<uint64_t> gaps;   // seconds between the last advances, oldest first, at most 50
  std::optional<uint64_t> waiting;  // since when a move into the branch has waited
  friend bool operator==(const Tip&, const Tip&) = default;
};

// The compact JSON of a tip, its keys in field order (`waiting` left out
// when none).
std::string tip_json(const Tip& tip);
// None when the text is not a tip.
std::optional<Tip> parse_tip(std::string_view text);

// "flow/tips/<repo with / as _>/<16 hex of the branch's SHA-256>.json";
// `tip_key` adds "-<8 hex of the repo's SHA-256>" before ".json", for a
// repo whose first-form key holds another repo's tip.
std::string legacy_tip_key(std::string_view repo, std::string_view branch);
std::string tip_key(std::string_view repo, std::string_view branch);
// "flow/tips/<repo with / as _>/": the folder of both forms of the repo's
// keys (another repo's may share it; a tip names its repo).
std::string repo_tips_folder(std::string_view repo);

// No tip (absent or not a tip), a tip, or the store's read error.
Result<std::optional<Tip>> read_tip(TenantService& service, std::string_view key);
// A write error is dropped.
void write_tip(TenantService& service, std::string_view key, const Tip& tip);

// The fact that a target advanced from `old`'s head to `head`.
core::Fact advanced_fact(const Tip& old, std::string_view head, uint64_t now);

// Whether a move in this state waits on its target: `green`, `queued`,
// `waiting`, `judging` and `blocked` always; `red` only for a promotion.
bool move_waits_on(std::string_view state, bool promotion);

// The commit time of the oldest first-parent commit of `from` not yet in
// `to`, from the mirror; none when git fails, prints nothing or no number.
std::optional<uint64_t> oldest_unpromoted_time(const std::filesystem::path& mirror, std::string_view to,
                                               std::string_view from);

// The step, with `now` read from the clock; never fails.
void flow_step(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves);
// The same at a given time. What it decides by the time notes its turn after
// `now` in the thread's clock watches; `now` stamps only what it writes.
void flow_step_at(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves, uint64_t now);

struct TargetStall;
// An open work of the repo that holds a promotion move: the work, and
// "{from} → {to}: {why}" of the move.
struct HeldPromotion {
  Work work;
  std::string text;
};
// Each open work (not pushed) of the repo holding a promotion: its own
// branch is the promotion's source, or, for our work not about a stall, an
// item's branch is; the first such promotion in the moves' order.
std::vector<HeldPromotion> held_promotions(TenantService& service, std::string_view repo,
                                           const std::vector<MoveView>& moves);
// What blocks a promotion, as the alarms report tells it: the holding
// work's `from`, its hold text, who claimed it (none while unclaimed) and
// since when it holds (UNIX s).
struct BlockedPromotion {
  std::string item;
  std::string text;
  std::optional<std::string> holder;
  uint64_t since = 0;
  friend bool operator==(const BlockedPromotion&, const BlockedPromotion&) = default;
};
// The held promotions of the repo, in the same order.
std::vector<BlockedPromotion> blocked_promotions(TenantService& service, std::string_view repo,
                                                 const std::vector<MoveView>& moves);
// Each held promotion whose work nobody claimed for the normal claim wait
// is escalated once (kept in flow/escalated.json): a feed event
// "escalation" and a notice to the tenant's hooks.
void escalate_held_promotions(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves,
                              uint64_t now);
// The stall work of each target branch: raised ("stall/<branch>", ours,
// its one item the stall text) while the branch is stalled, its text kept
// current, closed once it is not. Errors are dropped: the next pass tries.
void stall_work_step(TenantService& service, const Repo& repo, const std::set<std::string>& targets,
                     const std::vector<TargetStall>& stalls, uint64_t now);
// A flaky test's fix work (grey) whose head is in its target and landed
// there since the work was opened: the quarantine of each test it names is
// lifted and the work closed (heal "flake.fixed"); when one cannot be
// lifted the work stays open for the next pass.
void lift_fixed_quarantines(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                            uint64_t now);

}  // namespace halvorix::daemon
