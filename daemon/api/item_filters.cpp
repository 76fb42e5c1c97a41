/*
 * Cuts entries about changes or issues out of finished JSON answers, returning an answer that is
 * not an object untouched.
 */
#include "daemon/api/item_filters.hpp"

namespace halvorix::daemon {

using nlohmann::json;

json filter_watch_answer(json answer, bool changes, bool issues) {
  if (!answer.is_object()) return answer;
  auto events = answer.find("events");
  if (events == answer.end() || !events->is_array()) return answer;
  json kept = json::array();
  for (json& e : *events) {
    // Events are kept unless their kind is known, so ones with another kind, or none, pass both
    // filters.
    bool keep = true;
    if (e.is_object()) {
      auto kind = e.find("kind");
      if (kind != e.end() && kind->is_string()) {
        const auto& k = kind->get_ref<const std::string&>();
        if (k == "work_item") keep = changes;
        else if (k == "issue_item" || k == "issue_items") keep = issues;
      }
    }
    if (keep) kept.push_back(std::move(e));
  }
  *events = std::move(kept);
  return answer;
}

json filter_my_work_answer(json answer, bool changes, bool issues) {
  if (!answer.is_object()) return answer;
  // Assigning creates missing keys too, so the answer has all three lists, empty.
  if (!changes) answer["items"] = answer["moves"] = answer["unowned"] = json::array();
  if (!issues) answer["issues"] = json::array();
  auto questions = answer.find("questions");
  if (questions != answer.end() && questions->is_array()) {
    json kept = json::array();
    for (json& q : *questions) {
      // A null `issue` counts as absent, so such a question follows `changes`.
      const bool about_issue = q.is_object() && q.contains("issue") && !q["issue"].is_null();
      if (about_issue ? issues : changes) kept.push_back(std::move(q));
    }
    *questions = std::move(kept);
  }
  return answer;
}

}  // namespace halvorix::daemon
