#pragma once
// What the train step hands to the job starter to have one commit checked for
// the train: a prefix of the chain, or a move tested on its own. A request
// with `batch` set (a prefix of two or more moves) starts a batch job; every
// other train job is a lone job.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::daemon {

struct TrainJobRequest {
  std::string key;  // key_digest4 of the repo, `from`, `train_commit` and the train key
  std::string tenant;
  std::string repo;
  std::string from;          // the move that made the prefix (or is tested on its own)
  std::string train_commit;  // the commit whose verdict the train reads
  std::string config_branch;
  std::string label;
  std::string to;
  std::string train_key;
  std::optional<std::string> onto;
  // A lone job's: the target commit its candidate (`train_commit`) was made
  // on, when `onto` does not say it; the refresh after a move re-makes the
  // candidate from it.
  std::string made_onto;
  std::optional<std::string> merge;
  std::string head;
  double eta_secs = 0;
  uint64_t priority = 0;
  double expected_merges = 0;
  bool put_first = false;
  bool bisecting = false;
  bool batch = false;  // a prefix of two or more moves
  // The moves the commit holds, each with the head the train merged: while
  // they and the target stand there, a slot given back may start the job
  // queued for the request without waiting for the next train step.
  std::vector<std::pair<std::string, std::string>> riders;
  // The commit of the landing batch the request was asked behind, when it
  // was: the train's next chain on that commit makes the same commit for
  // the prefix, so the queued job stays the one the train would ask for
  // once the batch is on the target.
  std::optional<std::string> behind;
  friend bool operator==(const TrainJobRequest&, const TrainJobRequest&) = default;
};

}  // namespace halvorix::daemon
