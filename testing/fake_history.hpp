#pragma once
// The past of a repo as the fake GitHub answers the history harvest: pull
// requests with their times, commits, reviews and timelines, and the CI
// check runs of commits grouped into workflow runs; served through the
// GraphQL search ("search(query:$q...)"), the checks query of aliased
// commits, and REST actions/runs and their jobs, in GitHub's shapes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::testing {

struct FakeHistoryEvent {
  std::string type;  // GraphQL __typename ("ClosedEvent", "MergedEvent", "LabeledEvent", ...)
  std::string actor;
  uint64_t at = 0;
  std::string detail;  // the label's name, the merge commit, ...
};

struct FakeHistoryReview {
  uint64_t id = 0;
  std::string author;
  std::string state = "APPROVED";
  uint64_t submitted = 0;
  std::string commit;
};

struct FakeHistoryPull {
  uint64_t number = 0;
  std::string author;
  uint64_t created = 0;
  uint64_t updated = 0;
  std::optional<uint64_t> closed;
  std::optional<uint64_t> merged;
  std::string merged_by;
  std::string base = "main";
  std::string head;
  std::string head_sha;
  std::string merge_commit;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, uint64_t>> commits;  // sha, committed
  std::vector<FakeHistoryReview> reviews;
  std::vector<FakeHistoryEvent> timeline;
};

struct FakeHistoryCheck {
  std::string sha;
  uint64_t id = 0;
  std::string name;
  std::string app = "github-actions";
  std::string conclusion = "success";
  uint64_t started = 0;
  uint64_t completed = 0;
  uint64_t run_id = 0;  // the workflow run it belongs to (0: none)
  std::string workflow = "ci";
  std::string event = "pull_request";
  std::string branch;
};

struct FakeHistory {
  std::map<uint64_t, FakeHistoryPull> pulls;
  std::vector<FakeHistoryCheck> checks;
};

// The answer (status and JSON text) of a history request, or none when the
// request is not one of them. `rest` is the path after "repos/{o}/{n}/".
std::optional<std::pair<int, std::string>> history_graphql(const FakeHistory& h, const nlohmann::json& in);
std::optional<std::pair<int, std::string>> history_rest(const FakeHistory& h, const std::vector<std::string>& rest,
                                                        const std::map<std::string, std::string>& query);

}  // namespace halvorix::testing
