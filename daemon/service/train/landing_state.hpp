#pragma once
// The landing's part of the train's state: the last batch commit tried on
// each target and the note each target's last landing left, and the
// forge's rules for landing as last read (per target) with the merge
// methods each repo allows and how its forge merges a pushed change. All in
// memory: a restarted daemon starts empty
// and reads the forge afresh.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

// The forge's rules for landing on one target (the forge's own record).
using TargetRules = forge::TargetRules;

// Why a landing of (repo, target) did not go. A `detail` that begins with
// "waits: " waits for something outside the batch and may be retried at
// once; `said` is what may be shown on a change and never carries raw error
// text.
struct LandingNote {
  std::string detail;
  std::string said;
  std::vector<std::string> extra;  // empty in every note landing writes
  friend bool operator==(const LandingNote&, const LandingNote&) = default;
};

// The back-off of a target whose push failed: the batch commit it failed
// with is not pushed again before `until` (UNIX seconds).
struct LandingBackoff {
  std::string commit;
  uint64_t until = 0;
  uint32_t attempt = 0;  // failures in a row
};

// A change landed by a push that its forge refused to mark merged: it is
// marked again, by the same commit, once `until` (UNIX seconds) has passed.
struct RefusedMark {
  std::string target;
  std::string commit;  // the tested commit that holds it
  uint64_t until = 0;
  uint32_t attempt = 0;  // refusals in a row
};

struct LandingState {
  // (repo, target) -> (the last batch commit tried, when: UNIX seconds).
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::pair<std::string, uint64_t>>> landing_attempts{
      1100};
  // (repo, target) -> the note of its last landing that did not go.
  bound::Guarded<std::map<std::pair<std::string, std::string>, LandingNote>> landing_notes{1200};
  // (repo, target) -> (the rules, fetched at: UNIX seconds).
  bound::Guarded<std::map<std::pair<std::string, std::string>, std::pair<TargetRules, uint64_t>>> target_rules_cache{
      65535};
  // repo -> (the merge methods its settings allow, fetched at).
  bound::Guarded<std::map<std::string, std::pair<std::vector<forge::MergeMethod>, uint64_t>>> merge_methods_cache{
      65535};
  // repo -> (how a change landed by a push comes to be merged on its forge,
  // fetched at).
  bound::Guarded<std::map<std::string, std::pair<forge::PushMerge, uint64_t>>> push_merge_cache{65535};
  // (repo, target) -> the back-off of its failed pushes; gone after a push
  // that went.
  bound::Guarded<std::map<std::pair<std::string, std::string>, LandingBackoff>> landing_backoffs{65535};
  // (repo, change number) -> its refused mark; gone once it is marked or the
  // change is no longer open.
  bound::Guarded<std::map<std::pair<std::string, uint64_t>, RefusedMark>> refused_marks{65535};
  // Repos whose landings in flight at start-up are all booked.
  bound::Guarded<std::set<std::string>> landings_resumed{65535};
  // Tests set a fixed clock here (UNIX seconds); 0 reads the real one.
  std::atomic<uint64_t> fixed_now{0};
};

}  // namespace halvorix::daemon
