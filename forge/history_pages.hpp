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
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The builders of history records, one node of an answer page at a time;
// each keeps the order of its input and never fails (a member that is
// missing or of another type gives an empty text, 0 or nothing).
// A change node's `labels`.`nodes`: the label names.
std::vector<std::string> history_labels(const nlohmann::json& nodes);
// A change node's `log`.`nodes`.
std::vector<HistoryCommit> history_commits(const nlohmann::json& nodes);
// A change node's `reviews`.`nodes`, for the change numbered `number`.
std::vector<HistoryReview> history_reviews(const nlohmann::json& nodes, uint64_t number);
// A change node's `timelineItems`.`nodes`; the kinds not followed are left out.
std::vector<TimelineEvent> history_timeline(const nlohmann::json& nodes);
// A change node's `tip`.`nodes`: the check runs and statuses of each tip
// commit, into `out` (with the workflow runs whose jobs were cut short).
void history_tip_checks(const nlohmann::json& nodes, uint64_t number, HistoryRecords& out);
// Commit statuses of the REST form, for the commit `commit`.
std::vector<HistoryRun> history_status_checks(const nlohmann::json& statuses, std::string_view commit,
                                              std::optional<uint64_t> change);
// The commit objects of a checks answer's `data`.`repository`, in the byte
// order of their aliases.
std::vector<const nlohmann::json*> aliased_commits(const nlohmann::json& repository);
// The commit ids of a checks cursor: its comma-separated pieces of at least
// 7 hexadecimal digits, in order.
std::vector<std::string> cursor_shas(std::string_view cursor);
// The elements paired with consecutive indexes from `first`.
std::vector<std::pair<size_t, std::string>> numbered(const std::vector<std::string>& items, size_t first);
// Appends `c{i}:object(oid:"{sha}"){...on Commit{...Checks}}` for each pair.
void aliased_commit_parts(const std::vector<std::pair<size_t, std::string>>& commits, std::string& query);

// The first key met twice within one object of the JSON text, if any (the
// JSON reader keeps the later member silently; record readers refuse it).
std::optional<std::string> first_duplicate_key(std::string_view text);

// "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z" of Unix seconds.
std::string format_rfc3339_utc(uint64_t secs);

}  // namespace halvorix::forge
