#pragma once
// judging/: judging a tenant's moves: the move judge and the judging of one
// move, judging a finished check job's result, the culprit search after a
// red, the records judging keeps in the store (verdicts, open work, first
// sightings), work items as shown, and the small operations of judging.
// After a red: the red check's judging (red_check, red_on_target), the flake
// ledger, the target's changes as causes, the early red status and the
// known holds of moves.
// Calls: forge/ (mirrors, branch files, statuses), moves/ (records, put
// first, promotions), jobs/ (backends, look-ups), the tripwire and the
// installed move judge. Called by: the repo step, the job workers, and the
// forge/, jobs/ and upkeep/ folders for its records and small operations.
//
// The judging state is `JudgingState`, held once by the tenant service.
// Every lock here is a leaf (65535) unless its comment says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/moves/moves_state.hpp"
#include "exec/host_state_notes.hpp"
#include "exec/load_sample.hpp"

namespace halvorix::daemon {

// A sample of this machine's processors, or none when it gives none.
using HostCpuReader = std::function<std::optional<exec::HostCpuSample>()>;
// A sample of this machine's load, or none when it gives none.
using HostLoadReader = std::function<std::optional<exec::MachineLoadSample>()>;

struct JudgingState {
  // Serialises every read-modify-write of the tenant's open-work records.
  bound::CheckedMutex open_work{300};
  // The judge that runs a move's checks on a backend; none until one is
  // installed (the daemon installs it at start-up).
  bound::Guarded<std::shared_ptr<const MoveJudge>> move_judge{65535};
  // (repo, head) -> when the head was first seen (a cache of `seen/`).
  bound::Guarded<std::map<RepoBranch, uint64_t>> first_seen{65535};
  // (repo, branch, head) judged at least once.
  bound::Guarded<std::set<std::tuple<std::string, std::string, std::string>>> sightings{65535};
  // (repo, branch) -> (head, base head) last judged.
  bound::Guarded<std::map<RepoBranch, RepoBranch>> judged_heads{65535};
  // (repo, branch, head) found standing red on the target and judged
  // again: each is reclassified once.
  bound::Guarded<std::set<std::tuple<std::string, std::string, std::string>>> standing_reds{65535};
  // (repo, judged commit, branch) -> the change's own branch file that does
  // not parse there, with its parse error; none when it parses or is absent.
  // Cleared whole before an insert past 10,000 entries.
  bound::Guarded<std::map<std::tuple<std::string, std::string, std::string>,
                          std::optional<std::pair<std::string, std::string>>>>
      own_file_errors{65535};
  // (repo, branch) -> what the move's clean trial merge showed when it was
  // last judged: its own branch file's parse error there, the guard's
  // paths and the key its results are kept under. Kept only where git's
  // commits alone answer them (no `.ci/` edit to approve, no guarded path
  // waiting for a person): judged again on the same head, target tip,
  // merge, branch file and governing tip, the move finds the same. Cleared
  // whole before an insert past 10,000 entries.
  struct MergeFacts {
    std::string head;
    std::string base;
    std::string merge;
    std::string digest;
    std::string governing_tip;
    bool default_is_target = false;
    std::optional<std::pair<std::string, std::string>> own_broken;
    std::vector<std::string> rules;
    std::string config_key;
  };
  bound::Guarded<std::map<RepoBranch, MergeFacts>> merge_facts{65535};
  // (repo, head) -> when the forge was last asked for the other CI's result
  // on a shadow repo's head while none was stored; a head is not asked
  // about again within `theirs_ask_secs`. Cleared whole before an insert
  // past 10,000 entries.
  bound::Guarded<std::map<RepoBranch, uint64_t>> theirs_asks{65535};
  uint64_t theirs_ask_secs = 120;
  // The clock of work items, claims and their ladders (whole unix seconds);
  // empty: the system clock. Tests set it to walk an item up its ladder.
  bound::Guarded<std::function<uint64_t()>> work_clock{65535};
  // The processor sample of this machine that the judging takes before and
  // after a run here; empty: /proc/stat. Tests hand in the host's samples.
  bound::Guarded<HostCpuReader> host_cpu{65535};
  // This machine's load that a check measuring time waits on before it
  // starts here; empty: /proc. Tests hand in a quiet or a busy host.
  bound::Guarded<HostLoadReader> host_load{65535};
};

}  // namespace halvorix::daemon
