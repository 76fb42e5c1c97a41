#pragma once
// Questions: requests for a person's ruling about a move, asked by agents
// through the API or raised by the program itself, one record file each,
// `questions/<file-safe id>.json` in the tenant's store.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct Question {
  std::string id;
  std::string repo;  // owner/name
  std::string from;  // the move's source branch
  std::string asked_by;
  std::string question;
  uint64_t at = 0;
  std::optional<std::string> ruling;
  std::optional<std::string> ruled_by;
  std::optional<uint64_t> closed;  // when it was closed without a ruling
  std::optional<std::string> closed_why;
  std::optional<uint64_t> issue;  // the forge issue it is about
  friend bool operator==(const Question&, const Question&) = default;
};

// Open: no ruling and not closed.
inline bool question_open(const Question& q) { return !q.ruling && !q.closed; }

// Unanswered questions are pruned this long after they were asked.
inline constexpr uint64_t kQuestionKeepSecs = 2'592'000;

// "questions/{file-safe id}.json".
std::string question_key(std::string_view id);

// Writes the record whole (indented JSON), replacing earlier content.
Status write_question(const seam::TenantStore& store, const Question& question);

// Every question, oldest first (a stable sort by `at`, so questions of one
// second keep the listing order). A tombstone is removed as it is met, a file
// that does not read is reported once and skipped; a store error fails.
Result<std::vector<Question>> list_questions(const seam::TenantStore& store);

// Removes every question without a ruling asked before the cutoff (closed
// ones too). Gives how many were removed, or the first error.
Result<uint64_t> prune_stale_questions(const seam::TenantStore& store, uint64_t cutoff);

// The repo pass's closing of open questions of the repo. Without an issue:
// those whose move (`from`) is in `gone` (true: its change landed, false: it
// was closed without merging), closed now with "its change landed" or "its
// change closed". On an issue item: those whose issue is in `resolved`
// (issue -> the change that resolved it), closed with "its issue was
// resolved by #{}". A failed write is dropped. Gives how many were closed.
Result<uint64_t> close_settled_questions(const seam::TenantStore& store, std::string_view repo,
                                         const std::map<std::string, bool>& gone,
                                         const std::map<uint64_t, uint64_t>& resolved, uint64_t now);

// The housekeeping cutoff: now less 30 days, at least 0.
inline uint64_t question_prune_cutoff(uint64_t now) { return now > kQuestionKeepSecs ? now - kQuestionKeepSecs : 0; }

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Question> {
  using R = daemon::Question;
  static constexpr std::string_view name = "Question";
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),
      key("repo", &R::repo, must),
      key("from", &R::from, must),
      key("asked_by", &R::asked_by, must),
      key("question", &R::question, must),
      key("at", &R::at, must),
      key("ruling", &R::ruling),
      key("ruled_by", &R::ruled_by),
      key("closed", &R::closed, omit_empty),
      key("closed_why", &R::closed_why, omit_empty),
      key("issue", &R::issue, omit_empty)};
};

}  // namespace halvorix::base
