#pragma once
// conflicts/: the conflicts of moves with their targets. One entry per
// (repo, source branch) in conflict, the mechanical attempt that tries to
// settle it by the repo's rules, the settled merge written to the change's
// branch, the conflict handed on as work, and the one-shot policies of
// `remerge`. Calls: zazo/'s trial merge, probes and drivers, the forge
// client, judging/'s open work, events/'s feed and due marks. Called by: move
// judging (settle_conflicts), the alarms, the `move` and `remerge`
// operations.
//
// The table lives in memory only: a restart starts every conflicted move
// again from `untried`. Every lock here is a leaf lock, held for a lookup or
// an update, never across git, the store or the forge.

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
#include <variant>
#include <vector>

#include "bound/guarded.hpp"
#include "core/work_item.hpp"
#include "zazo/resolve/merge_driver.hpp"
#include "config/merge_policy.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::regen {
struct RegenState;
}

namespace halvorix::daemon::conflicts {

// Where the mechanical attempt of an entry stands.
struct Untried {
  friend bool operator==(const Untried&, const Untried&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Resolved {
  std::string commit;  // the merge with every conflicted file settled
  std::vector<std::string> files;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct Real {
  std::vector<std::string> files;  // the files no rule settles
  friend bool operator==(const Real&, const Real&) = default;
};
struct Failed {
  std::string error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Attempt = std::variant<Untried, Running, Resolved, Real, Failed>;

// What each side changed, for the one who resolves the conflict.
struct Explanation {
  std::vector<std::string> files;       // the no-rule files
  std::string summary;
  std::vector<std::string> mechanical;  // files a rule settles
  std::string target_diff;
  std::string change_diff;
  std::string merge_base;
};

using SettledList = std::vector<std::pair<std::string, std::string>>;  // (path, how)

struct ConflictEntry {
  std::string head;
  std::string onto;
  std::string to;
  Attempt attempt = Untried{};
  std::vector<std::string> files;
  std::vector<std::string> created;
  uint64_t regen_secs = 0;
  SettledList settled;
  std::string why;
  uint64_t since = 0;
  bool timed_out = false;
  uint64_t attempt_id = 0;
  uint64_t seen = 0;
  std::optional<std::string> infra;
  uint64_t retry_at = 0;
  // Not shown in the JSON form.
  std::optional<Explanation> explanation;
  std::optional<std::vector<core::Cause>> moved_on;
};

using BranchKey = std::pair<std::string, std::string>;  // (repo, source branch)

// The change as the forge lists it, as far as the conflict step reads it.
struct ChangeRecord {
  std::optional<uint64_t> number;
  std::string author;  // forge login; empty when unknown
  std::optional<uint64_t> author_id;
  bool fork = false;
  std::string head;                    // the head the forge lists; empty when unknown
  std::optional<uint8_t> status_mark;  // the state of the status said last for the head
};

struct ConflictTable {
  ConflictTable();

  bound::Guarded<std::map<BranchKey, ConflictEntry>> entries{65535};
  std::shared_ptr<const zazo::MergeDrivers> drivers;
  uint64_t attempt_limit = 600;  // seconds, before an entry's regen_secs
  uint64_t retry_delay = 30;     // seconds
  std::atomic<uint64_t> attempt_counter{0};
  bound::Guarded<std::map<BranchKey, std::pair<uint64_t, std::string>>> person_waits{65535};
  bound::Guarded<std::map<BranchKey, std::pair<std::string, std::vector<std::string>>>> undeclared_drivers{65535};
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::string>> dropped_notes{65535};  // (repo, head)
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>, std::string>> push_refusals{65535};
  bound::Guarded<std::set<std::string>> shadowed_pushes{65535};
  bound::Guarded<std::set<std::string>> settled_announcements{65535};
  bound::Guarded<std::map<BranchKey, std::pair<std::string, std::vector<config::MergeRule>>>> one_shot_policies{65535};
  // The settling on compute of conflicts a trial merge leaves to drivers
  // and regenerate commands.
  std::shared_ptr<regen::RegenState> regen;
};

// "untried", "running", or {"resolved": {...}}, {"real": {...}}, {"failed": {...}}.
std::string attempt_json(const Attempt& attempt);
// The entry's JSON form, its keys in the entry's order.
std::string conflict_entry_json(const ConflictEntry& entry);
// A copy of the entry of (repo, from), or none.
std::optional<ConflictEntry> conflict_of(TenantService& service, std::string_view repo, std::string_view from);

// "Untried", "Running", "Resolved", "Real" or "Failed".
std::string_view attempt_word(const Attempt& attempt);

}  // namespace halvorix::daemon::conflicts

namespace halvorix::daemon {

// conflicts/'s part of the service: its table, shared by reference count with
// the attempt workers.
struct ConflictsState {
  std::shared_ptr<conflicts::ConflictTable> conflict_table = std::make_shared<conflicts::ConflictTable>();
};

}  // namespace halvorix::daemon
