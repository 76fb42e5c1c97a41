#pragma once
// What the per-repo pass, the repo step and move judging keep for a tenant
// between passes beside the service's own fields: the open changes last
// listed, the mirror's refs, the commit states of heads, the statuses queued
// and said, the first sightings of heads and branches, the moves' states
// since when, the trial merges already made, and the last passes.
//
// The tables live in one `RepoTables` per service (a service part), reached
// with `repo_tables(service)`. The statuses and the forge states of heads are
// the statuses module's (statuses.hpp). Every lock here is a leaf (65535) unless its
// comment says otherwise; each is taken alone, for a lookup, a copy or an
// update, never across a store, git or forge call.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/verdict_text.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

// The commit state of a head as the repo step knows it.
inline constexpr uint8_t kHeadPending = 0;
inline constexpr uint8_t kHeadGreen = 1;
inline constexpr uint8_t kHeadRed = 2;
inline constexpr uint8_t kHeadUnknown = 255;

// One open change request as the forge listed it and the service keeps it.
struct OpenChange {
  forge::ForgeChange change;
  uint8_t head_state = kHeadUnknown;

  uint64_t number() const { return change.number; }
  const std::string& from() const { return change.head; }
  const std::string& head() const { return change.head_sha; }
  const std::string& to() const { return change.base; }
  bool fork() const { return change.cross_repo; }
  friend bool operator==(const OpenChange&, const OpenChange&) = default;
};

// A snapshot of a mirror's refs: branch heads, the HEAD branch and the
// objects the program's own `refs/halvorix/b/` refs point at.
struct MirrorRefs {
  std::map<std::string, std::string> heads;
  std::optional<std::string> head_branch;
  std::set<std::string> kept;
};

// What the trial merge of a head onto a base gave.
struct MergeProbe {
  std::optional<std::string> commit;  // none: the head does not merge
  std::vector<std::string> conflicts;  // the files that do not merge
};

// The repo's last finished pass.
struct LastPassed {
  Repo repo;
  uint64_t at = 0;
  std::vector<std::string> branches;  // sorted source branches of its open changes
};

// What one move's check job was told, kept for the move's sentence.
struct MoveJobNote {
  std::string text;
  std::vector<core::Waiting::Cause> causes;
};

using RepoBranch = std::pair<std::string, std::string>;

struct RepoTables {
  // repo -> its open changes as last listed.
  bound::Guarded<std::map<std::string, std::vector<OpenChange>>> listed_changes{65535};
  // repo -> the due instant of the step under way.
  bound::Guarded<std::map<std::string, SteadyTime>> step_due_since{65535};
  // repo -> the mirror's refs after the step's fetch.
  bound::Guarded<std::map<std::string, std::shared_ptr<const MirrorRefs>>> mirror_refs{65535};
  // (repo, branch) -> UNIX second at which the branch was first listed as
  // a change's source (level 1200).
  bound::Guarded<std::map<RepoBranch, uint64_t>> first_listed{1200};
  // (repo, branch, state) -> the first UNIX second the move was seen so.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, uint64_t>> move_state_since{65535};
  // repo -> UNIX second of its last finished pass.
  bound::Guarded<std::map<std::string, uint64_t>> last_pass_at{65535};
  bound::Guarded<std::map<std::string, LastPassed>> last_passed{65535};
  // (repo, branch) -> the text of the move's failed judging.
  bound::Guarded<std::map<RepoBranch, std::string>> move_errors{65535};
  // repo -> moves with a change when the step gave no view at all.
  bound::Guarded<std::map<std::string, uint64_t>> unjudged_moves{65535};
  // (repo, head) -> when the head was first seen (a cache of `seen/`).
  bound::Guarded<std::map<RepoBranch, uint64_t>> first_seen{65535};
  // (repo, branch, head) judged at least once.
  bound::Guarded<std::set<std::tuple<std::string, std::string, std::string>>> sightings{65535};
  // (repo, branch) -> (head, base head) last judged.
  bound::Guarded<std::map<RepoBranch, RepoBranch>> judged_heads{65535};
  // (repo, head, base) -> the trial merge's answer; emptied beyond 10,000.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, MergeProbe>> merge_probes{65535};
  // (repo, commit a, commit b) -> whether a is an ancestor of b; emptied
  // beyond 10,000.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, bool>> ancestry{65535};
  // (repo, branch) -> failed judgings in a row (forge calls that failed).
  bound::Guarded<std::map<RepoBranch, uint32_t>> move_backoffs{65535};
  // (repo, branch) -> the note its check job left (level 1100).
  bound::Guarded<std::map<RepoBranch, MoveJobNote>> move_job_notes{1100};
  // (repo, approval key) -> the approved head.
  bound::Guarded<std::map<std::pair<std::string, uint64_t>, std::string>> approval_cache{65535};
  // The judge that runs a move's checks on a backend; none in this build
  // unless one is installed.
  bound::Guarded<std::shared_ptr<const MoveJudge>> move_judge{65535};
  // Repos whose stored moves file was reported as unreadable and not yet
  // written again.
  bound::Guarded<std::set<std::string>> unreadable_moves{65535};
  // Held while the move facts of a pass are noted.
  bound::CheckedMutex move_facts_lock{65535};
};

// The service's tables, made on first use.
RepoTables& repo_tables(TenantService& service);

// The repo's open changes as last listed (empty when none).
std::vector<OpenChange> listed_changes_of(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
