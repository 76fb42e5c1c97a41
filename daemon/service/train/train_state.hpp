#pragma once
// train/: the merge train of a tenant's repos: its entries, the records it
// keeps in the store (train lists, asked sets, recipes), the keys and small
// predicates the train and its neighbours share, the questions it asks of
// commits (change size, verdict reuse, red evidence and suspects), the clash
// check between moves, what it tells each move and the usage records of a
// landed batch. The train step, the train run and landing come here too.
// Calls: the store, forge/'s mirror questions, jobs/'s plans (trial merges,
// pins, the zazo store), booking/'s verdict files, judging/'s open work and
// zazo/'s merge drivers. Called by: the repo step and move judging.
//
// The train's state is `TrainState`, held once by the tenant service.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"
#include "daemon/service/train/landing_state.hpp"

namespace halvorix::daemon {

// (repo name, target branch).
using RepoTarget = std::pair<std::string, std::string>;

// The moves that left a merge queue because a round found them red or
// suspect, and the suspects attribution already named (red_batches.hpp).
struct RemovedSets {
  // (repo, target) -> member text -> why it left the merge queue; a record
  // left empty is removed.
  std::map<RepoTarget, std::map<std::string, std::string>> moves;
  // (repo, target) -> (red verdict, member text) pairs attribution named: a
  // suspect is named once for one red verdict. Emptied whole past 10,000.
  std::map<RepoTarget, std::set<std::pair<std::string, std::string>>> named;
};

// The landing's tables are `LandingState` (landing_state.hpp).
struct TrainState : LandingState {
  // The train-list cache: (repo, target) -> the member texts last stored or
  // read. Held around the cache and around the store write of a list, never
  // across a store read (train_records.hpp).
  bound::Guarded<std::map<RepoTarget, std::vector<std::string>>> train_lists{1100};
  // The removed set and the named suspects; a leaf lock, held around lookups
  // and updates and across the rejoin test's reads of stored head states.
  bound::Guarded<RemovedSets> removed_set{65535};
};

}  // namespace halvorix::daemon
