/*
 * Builds small parts of answers from values the caller passes in; the functions share no state and
 * call nothing of each other.
 */
#include "core/move_views.hpp"

#include <algorithm>

namespace halvorix::core {

TrainAnswer no_train_answer(std::string_view repo, std::string_view to) {
  TrainAnswer a;
  a.repo = std::string(repo);
  a.to = std::string(to);
  return a;
}

std::vector<std::string> tested_commits(const std::vector<std::string>& verdict_commits,
                                        const std::optional<std::string>& unit_commit) {
  std::vector<std::string> walk;
  if (unit_commit) walk.push_back(*unit_commit);
  walk.insert(walk.end(), verdict_commits.begin(), verdict_commits.end());
  std::vector<std::string> out;
  for (auto& c : walk) {
    // With unit commit b and verdict commits a, b and an empty one, this gives b, a.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

uint64_t landing_search_since(const std::vector<VerdictTime>& verdicts, uint64_t now) {
  // The guard keeps the unsigned subtraction from wrapping when now is small.
  if (verdicts.empty()) return now > kLandingLookbackSecs ? now - kLandingLookbackSecs : 0;
  uint64_t earliest = UINT64_MAX;
  for (const auto& v : verdicts) earliest = std::min(earliest, v.seen.value_or(v.at));
  return earliest;
}

}  // namespace halvorix::core
