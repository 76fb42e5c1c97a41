#pragma once
// Reading an archived history page back into plain records: a forge's
// change requests with their reviews, commits and timelines, and every CI
// outcome (workflow runs, jobs, check runs, commit statuses), with the
// workflow runs whose jobs were cut short on the page. Parses only what it
// is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::forge {

struct HistoryCommit {
  std::string oid;
  uint64_t committed = 0;
};

struct TimelineEvent {
  std::string kind;  // "closed", "merged", "labeled", "queued", ...
  std::string actor;
  std::string detail;
  uint64_t at = 0;
};

struct HistoryChange {
  uint64_t number = 0;
  std::string author;
  uint64_t created = 0;
  uint64_t updated = 0;
  std::optional<uint64_t> closed;
  std::optional<uint64_t> merged;
  std::string merged_by;
  std::string base;
  std::string head;
  std::string head_oid;
  std::string merge_commit;
  std::vector<std::string> labels;
  bool draft = false;
  bool cross_repo = false;
  std::vector<HistoryCommit> commits;
  std::vector<TimelineEvent> timeline;
};

struct HistoryReview {
  uint64_t change = 0;
  uint64_t submitted = 0;
  std::string id;
  std::string author;
  std::string state;
  std::string commit;
};

struct HistoryRun {
  std::optional<uint64_t> change;
  std::optional<uint64_t> started;
  std::optional<uint64_t> completed;
  std::string id;
  std::string source;  // "actions", "actions-job", "status", "check" or an app's slug
  std::string name;
  std::string workflow;
  std::string head_sha;
  std::string head_branch;
  std::string event;
  std::string conclusion;
  std::optional<std::string> run_id;
  uint32_t attempt = 0;
};

struct HistoryRecords {
  std::vector<HistoryChange> changes;
  std::vector<HistoryReview> reviews;
  std::vector<HistoryRun> runs;
  std::vector<std::string> jobs_wanted;
};

// `forge` is "github" or "gitea"; `stream` the page's stream. A page that
// is not JSON fails with the context "a history page"; pages of other
// streams give four empty lists.
Result<HistoryRecords> parse_history_page(std::string_view forge, std::string_view stream, std::string_view page);

// "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z" of Unix seconds.
std::string format_rfc3339_utc(uint64_t secs);

}  // namespace halvorix::forge
