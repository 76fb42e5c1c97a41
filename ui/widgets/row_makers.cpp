/*
 * Tests and reshapes single JSON records while pages build their lists. The predicates compare
 * exact texts and leave the record alone, and the makers return new values. Two pairs build on
 * each other: the waiting test narrows the target test, and the work record match goes through the
 * same key that identifies a work record's change. The notice list is the one thing changed in
 * place, by the function that pushes to it.
 */
#include "ui/widgets/row_makers.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

std::optional<std::string> wait_position_text(const nlohmann::json& move) {
  const auto position = count_in(move, "wait", "position");
  const auto of = count_in(move, "wait", "of");
  if (!position || !of) return std::nullopt;
  return fmt::format("{} of {}", *position, *of);
}

bool shadow_agrees(const nlohmann::json& comparison) {
  const Json* ours = member(comparison, "ours");
  const Json* theirs = member(comparison, "theirs");
  // An absent side is compared as JSON null, so a missing `ours` agrees with an explicit null in
  // `theirs` but differs from false.
  return (ours ? *ours : Json()) == (theirs ? *theirs : Json());
}

std::string shadow_disagreement_line(const nlohmann::json& comparison) {
  const Json* cause = member(comparison, "cause");
  // The cause is added with its separator when it is a text, so a record without one ends right
  // after the second colour. The caller must escape the line before it goes into HTML.
  return fmt::format("#{} ours {} · theirs {}{}", json_text(member(comparison, "number")),
                     flag_of(comparison, "ours") ? "green" : "red", flag_of(comparison, "theirs") ? "green" : "red",
                     cause && cause->is_string() ? " · " + std::string(as_text(*cause)) : std::string());
}

bool move_into_target(const nlohmann::json& move, std::string_view repo, std::string_view target) {
  return text_of(move, "repo") == repo && text_of(move, "to") == target;
}

bool waiting_move_into_target(const nlohmann::json& move, std::string_view repo, std::string_view target) {
  const Json* wait = member(move, "wait");
  return move_into_target(move, repo, target) && wait && is_count(*wait);
}

bool same_move_not_queued(const nlohmann::json& job, std::string_view repo, std::string_view move) {
  // A job with no matching `state` text still passes, because the test rules out "queued" and does
  // not ask for a particular state.
  return text_of(job, "repo") == repo && text_of(job, "move") == move && text_of(job, "state") != "queued";
}

std::optional<std::pair<std::string, std::string>> id_keyed_entry(std::string_view key, const nlohmann::json& record) {
  const Json* id = member(record, "id");
  if (!id || !id->is_string()) return std::nullopt;
  // The pair is turned round: the record's id comes first and the key it was stored under second,
  // so the list can be searched by id.
  return std::pair<std::string, std::string>{std::string(as_text(*id)), std::string(key)};
}

nlohmann::json shared_backend_name(const nlohmann::json& record, const std::vector<std::string>& names) {
  // The change is made on a copy, so the caller's record keeps the real backend name for later
  // lookups.
  Json out = record;
  const Json* backend = member(record, "backend");
  if (backend && backend->is_string() && std::find(names.begin(), names.end(), as_text(*backend)) != names.end())
    out["backend"] = "Halvorix compute";
  return out;
}

void push_notice_line(NoticeList& list, uint8_t level, std::string_view line) {
  list.lines.push_back({html_escape(line), std::nullopt});
  // The level can rise but never falls: pushing level 2 and then level 1 leaves 2. Lines keep the
  // order in which they were pushed.
  list.level = std::max(list.level, level);
}

const std::vector<FrontChangeGroup>& front_change_groups() {
  // Built on the first call and shared afterwards, so the returned reference stays valid. The
  // lambdas must capture nothing, or they would not convert to the plain function pointer in
  // `holds`. The last group looks at `wait`.`on` while the others look at `state`, so a red move
  // that waits for an approval satisfies two groups.
  static const std::vector<FrontChangeGroup> groups{
      {"Red", "/changes?state=red", [](const nlohmann::json& m) { return text_of(m, "state") == "red"; }},
      {"Conflict", "/changes?state=conflict", [](const nlohmann::json& m) { return text_of(m, "state") == "conflict"; }},
      {"Blocked", "/changes?state=blocked", [](const nlohmann::json& m) { return text_of(m, "state") == "blocked"; }},
      {"Waiting for an approval", "/changes?state=waiting",
       [](const nlohmann::json& m) { return text_in(m, "wait", "on") == "approval"; }},
  };
  return groups;
}

std::optional<std::pair<std::string, std::string>> work_change_key(const nlohmann::json& work) {
  const std::string_view repo = text_of(work, "repo"), from = text_of(work, "from");
  // The views point into the record, so they are copied into strings for the returned key.
  if (repo.empty() || from.empty()) return std::nullopt;
  return std::pair{std::string(repo), std::string(from)};
}

bool move_of_work_record(const nlohmann::json& work, const nlohmann::json& move) {
  const auto key = work_change_key(work);
  // The key is tested first because a record without a repo or branch has none to dereference.
  // Such a record matches no move, even one that lacks the same fields.
  return key && text_of(move, "repo") == key->first && text_of(move, "from") == key->second;
}

}  // namespace halvorix::ui
