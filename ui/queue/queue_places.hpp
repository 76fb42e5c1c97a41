#pragma once
// A change's place in the merge queue, as the merge queue page shows it:
// inside the queue of its target (tested in batches, merged in order) or
// outside it, and then what holds it: its blocker kind, the sentence that
// explains it, the rank and section of each kind and its chip. Pure
// functions of the move views of the `moves` answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace halvorix::ui {

// What the queue page reads once for all its queues.
struct QueueContext {
  nlohmann::json jobs;      // null when `jobs` failed
  nlohmann::json verdicts;  // null when `verdicts` failed
  nlohmann::json health;    // null when `health` failed
  uint64_t now = 0;
  std::optional<nlohmann::json> flow;  // none when `flow` failed
};

// One of compute, judging, opening, conflict, reviewer, red, hold, draft,
// event, green, blocked, paused, waiting; and its sentence (HTML).
struct Blocker {
  std::string kind;
  std::string sentence;
};

// Whether the change is in the queue proper of its (repo, to) queue.
bool in_queue_proper(const nlohmann::json& move);
// Changes in state gone, superseded or landed belong to no queue.
bool in_no_queue(const nlohmann::json& move);

Blocker wait_reason(const nlohmann::json& move, std::string_view target);
int blocker_order(std::string_view kind);
// 0 tested before joining, 1 blocked or failing, 2 drafts.
int blocker_section(std::string_view kind);
std::string blocker_chip(std::string_view kind);
Blocker blocker_detail(const nlohmann::json& move, std::string_view target, const QueueContext& context,
                       const nlohmann::json& moves);
std::string approve_link(std::string_view repo, std::string_view from);
// A blocked move's text with the change it waits for named: "{text}; #{n}
// {problem}" when the first move of `moves` in its repo numbered `n` is red,
// a draft, untestable or in conflict; none otherwise (and for an `n` that is
// not an unsigned number).
std::optional<std::string> blocked_by_text(std::string_view sentence, const nlohmann::json& move,
                                           const nlohmann::json& n, const nlohmann::json& moves);

// Stable order by `wait`.`position` (a change without one first); the order
// by the rank of the blocker kind is `blocker_rank_order` (change_orders.hpp).
bool queue_position_less(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace halvorix::ui
