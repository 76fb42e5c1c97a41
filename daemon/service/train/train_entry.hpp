#pragma once
// A move that move judging hands to the merge train; a train is the entries
// of one repo with one (`to`, `train_key`).

#include <cstdint>
#include <optional>
#include <string>

#include "forge/forge_records.hpp"

namespace halvorix::daemon {

struct TrainEntry {
  std::string from;           // the change's branch, also its key
  std::string to;             // the target
  std::string train_key;      // the key the train's prefix verdicts are booked under
  std::string head;           // the commit to merge
  std::string config_branch;  // the branch whose `.ci/` files govern the move
  forge::ForgeChange change;  // the forge's record, handed whole to landing
  // Statuses of the change are off (the status sayer's record, kept 300 s):
  // the train then queues no "tested together" status.
  std::optional<bool> statuses_off;
  std::optional<std::string> stacked_on;  // the change it is stacked on
  // A ready merge of the move onto its target that conflict handling
  // settled; `head` is then that same commit.
  std::optional<std::string> lone_merge;
  double eta_secs = 0;
  uint64_t priority = 0;
  bool prioritized = false;  // it asked to go first
};

}  // namespace halvorix::daemon
