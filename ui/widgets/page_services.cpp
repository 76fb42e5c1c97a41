/*
 * Turns merge queue positions, form parts and JSON answers into the phrases, markup and lists that
 * pages put together. The queue sentences build on one phrase function, so their wording stays the
 * same across pages. The list builders check the type of the value first and give an empty list
 * for an object of the wrong kind. Several results hold pointers into the JSON they were given, so
 * that JSON must outlive them.
 */
#include "ui/widgets/page_services.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::string queue_place(std::string_view target, std::optional<uint64_t> ahead) {
  const std::string to = html_escape(target);
  // An absent count reads as zero, so it gives the same "first in the merge queue" text as a real
  // 0. A count of 1 has its own singular wording, and 2 gives "behind 2 PRs".
  const uint64_t n = ahead.value_or(0);
  if (n == 0) return fmt::format("first in the merge queue into {}", to);
  if (n == 1) return fmt::format("behind 1 PR in the merge queue into {}", to);
  return fmt::format("behind {} PRs in the merge queue into {}", n, to);
}

std::string queue_place_sentence(std::string_view target, std::optional<uint64_t> ahead) {
  return queue_place(target, ahead) + ".";
}

std::string queue_place_then_merges(std::string_view target, std::optional<uint64_t> ahead) {
  return queue_place(target, ahead) + ", then it merges.";
}

std::string turn_text() { return "its turn in the merge queue"; }

std::string free_machine_text() { return "its checks start once a machine is free, then it merges if they pass."; }

// Both steps go in unescaped, so they must already be in the form the caller wants to show.
std::string then_join(std::string_view first, const std::optional<std::string>& next) {
  if (!next) return std::string(first);
  return fmt::format("{}; then {}", first, *next);
}

std::string needs_person_note(std::string_view html) { return fmt::format("<b>needs a person:</b> {}", html); }

std::optional<uint64_t> queue_position(const nlohmann::json& object) { return count_of(object, "position"); }

bool queue_member_test(std::string_view repo, std::string_view target, const nlohmann::json& view) {
  // The position's value plays no part here: a `wait`.`position` of 0 counts as queued, since the
  // optional is tested and not the number.
  return text_of(view, "repo") == repo && text_of(view, "to") == target && count_in(view, "wait", "position");
}

std::string csrf_hidden_input(std::string_view token) {
  return fmt::format("<input type=hidden name=csrf value=\"{}\">", html_escape(token));
}

std::string csrf_form_open(std::string_view action, const std::optional<std::string>& csrf, std::string_view extra) {
  const std::string token = csrf ? csrf_hidden_input(*csrf) : std::string();
  // `extra` follows "form" directly inside the class attribute, so a further class needs its own
  // leading space: " wide" gives "form wide". The action is unquoted and not escaped, so it must
  // hold no spaces or markup.
  return fmt::format("<form class=\"form{}\" method=post action={}>{}", extra, action, token);
}

// The labels are copies but the second halves point at the object's own members, so changing or
// destroying the object leaves them dangling.
std::vector<std::pair<std::string, const nlohmann::json*>> title_or_key_labels(const nlohmann::json& object) {
  std::vector<std::pair<std::string, const nlohmann::json*>> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string_view title = text_of(*it, "title");
    out.emplace_back(html_escape(title.empty() ? std::string_view(it.key()) : title), &*it);
  }
  return out;
}

std::vector<std::pair<std::string, const nlohmann::json*>> escaped_key_pairs(const nlohmann::json& object) {
  std::vector<std::pair<std::string, const nlohmann::json*>> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(html_escape(it.key()), &*it);
  return out;
}

std::vector<std::pair<std::string, uint64_t>> key_counts(const nlohmann::json& object) {
  std::vector<std::pair<std::string, uint64_t>> out;
  if (!object.is_object()) return out;
  // A member that is no count stays in the list with 0, so the result has one pair per member.
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), as_count(*it).value_or(0));
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> elapsed_expected_pairs(const nlohmann::json& list) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& o : items(list)) {
    const auto expected = count_of(o, "expected");
    // Dropping a zero here means a caller can divide by the second number of every pair.
    if (!expected || *expected == 0) continue;
    out.emplace_back(count_of(o, "elapsed").value_or(0), *expected);
  }
  return out;
}

std::vector<uint64_t> collect_json_u64s(const nlohmann::json& array) {
  std::vector<uint64_t> out;
  // Elements that are not counts are dropped, not turned into 0, so positions in the result may
  // differ from those in the array.
  for (const auto& e : items(array))
    if (auto n = as_count(e)) out.push_back(*n);
  return out;
}

std::string name_or_id(const nlohmann::json& object) {
  const std::string_view name = text_of(object, "name");
  return std::string(name.empty() ? text_of(object, "id") : name);
}

bool first_segment_is(std::string_view path, std::string_view name) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Without a further slash find gives npos and the whole rest is the segment. "//a/b" becomes
  // "a/b" and then "a", which matches the name "a" but not "ab".
  const std::string_view segment = path.substr(0, path.find('/'));
  return segment.size() == name.size() && segment == name;
}

bool route_segment_taken(std::string_view name, std::span<const std::string_view> routes) {
  // Routes are compared as written, so the name must already be in the same letter case as theirs.
  for (std::string_view route : routes)
    if (first_segment_is(route, name)) return true;
  return false;
}

}  // namespace halvorix::ui
