#pragma once
// The `type`/`kind` filters of the `watch` and `my_work` answers: with
// changes or issues not wanted, what is about them is taken out.

#include <nlohmann/json.hpp>

namespace halvorix::daemon {

// Drops, from a list "events", "work_item" events when changes are not
// wanted and "issue_item"/"issue_items" events when issues are not.
nlohmann::json filter_watch_answer(nlohmann::json answer, bool changes, bool issues);

// Empties "items", "moves" and "unowned" (changes not wanted) and "issues"
// (issues not wanted), and keeps of a list "questions" those about an issue
// only when issues are wanted and the others only when changes are.
nlohmann::json filter_my_work_answer(nlohmann::json answer, bool changes, bool issues);

}  // namespace halvorix::daemon
