#pragma once
// Small makers and filters the front, queue, change and operator pages share
// while they build their lists: a move's place in line, the line that says
// where this install and the other CI disagree, record filters by repo and
// branch, records keyed by id, and the install's shared backends named as
// its compute. None runs an operation.

#include <cstdint>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// "{position} of {of}" of the record's `wait`; none unless both are counts.
std::optional<std::string> wait_position_text(const nlohmann::json& move);
// "#{number} ours {green|red} · theirs {green|red}[ · {cause}]", not escaped.
std::string shadow_disagreement_line(const nlohmann::json& comparison);
// Whether the comparison's `ours` and `theirs` agree (both absent agree).
bool shadow_agrees(const nlohmann::json& comparison);
bool move_into_target(const nlohmann::json& move, std::string_view repo, std::string_view target);
bool waiting_move_into_target(const nlohmann::json& move, std::string_view repo, std::string_view target);
bool same_move_not_queued(const nlohmann::json& job, std::string_view repo, std::string_view move);
// (the record's `id`, key) when its `id` is a text.
std::optional<std::pair<std::string, std::string>> id_keyed_entry(std::string_view key, const nlohmann::json& record);
// The record, its `backend` named "Halvorix compute" when it is one of the
// install's own.
nlohmann::json shared_backend_name(const nlohmann::json& record, const std::vector<std::string>& names);

// A list of notice lines, each escaped, with the highest level pushed.
struct NoticeLine {
  std::string html;
  std::optional<std::string> link;
};
struct NoticeList {
  std::vector<NoticeLine> lines;
  uint8_t level = 0;
};
void push_notice_line(NoticeList& list, uint8_t level, std::string_view line);

// The front page's four groups of changes, in the order it shows them.
struct FrontChangeGroup {
  std::string_view label, link;
  bool (*holds)(const nlohmann::json& move);
};
const std::vector<FrontChangeGroup>& front_change_groups();

// A work record's change: its `repo` and `from`, when both are non-empty texts.
std::optional<std::pair<std::string, std::string>> work_change_key(const nlohmann::json& work);
bool move_of_work_record(const nlohmann::json& work, const nlohmann::json& move);

}  // namespace halvorix::ui
