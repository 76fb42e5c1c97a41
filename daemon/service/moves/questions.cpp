/*
 * Keeps questions as record files and sweeps them in two ways: old ones without a ruling are
 * removed, and open ones are marked closed once their move or issue is settled. Each sweep lists
 * the store afresh, with nothing held in memory between calls.
 */
#include "daemon/service/moves/questions.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "store/record_files.hpp"

namespace halvorix::daemon {

std::string question_key(std::string_view id) {
  return fmt::format("questions/{}.json", store::safe_file_name(id));
}

Status write_question(const seam::TenantStore& store, const Question& question) {
  return store::write_record_pretty(store, question_key(question.id), question);
}

Result<std::vector<Question>> list_questions(const seam::TenantStore& store) {
  HX_ASSIGN(auto listed, store::list_records<Question>(store, "questions"));
  std::vector<Question> out;
  out.reserve(listed.size());
  for (auto& [key, q] : listed) out.push_back(std::move(q));
  std::stable_sort(out.begin(), out.end(), [](const Question& a, const Question& b) { return a.at < b.at; });
  return out;
}

Result<uint64_t> prune_stale_questions(const seam::TenantStore& store, uint64_t cutoff) {
  HX_ASSIGN(auto listed, store::list_records<Question>(store, "questions"));
  uint64_t removed = 0;
  for (const auto& [key, q] : listed) {
    // A ruling keeps a question at any age, and the cutoff itself is spared: with cutoff 100, an
    // `at` of 99 goes and 100 stays.
    if (q.ruling || q.at >= cutoff) continue;
    // An error returns at once; records already removed stay removed, though their count is lost.
    HX_TRY(store::close_record(store, key));
    ++removed;
  }
  return removed;
}

Result<uint64_t> close_settled_questions(const seam::TenantStore& store, std::string_view repo,
                                         const std::map<std::string, bool>& gone,
                                         const std::map<uint64_t, uint64_t>& resolved, uint64_t now) {
  HX_ASSIGN(auto questions, list_questions(store));
  uint64_t closed = 0;
  for (Question& q : questions) {
    if (q.repo != repo || !question_open(q)) continue;
    std::optional<std::string> why;
    // A question with an issue is settled only through `resolved`; finding its branch in `gone`
    // does not close it.
    if (!q.issue) {
      if (auto it = gone.find(q.from); it != gone.end()) why = it->second ? "its change landed" : "its change closed";
    } else if (auto it = resolved.find(*q.issue); it != resolved.end()) {
      why = fmt::format("its issue was resolved by #{}", it->second);
    }
    if (!why) continue;
    q.closed = now;
    q.closed_why = std::move(*why);
    if (write_question(store, q)) ++closed;
  }
  return closed;
}

}  // namespace halvorix::daemon
