#pragma once
// The rows of the merge queue page: one row per queue of the table "Is each
// merge queue moving", one per unit of the selected queue, one per change
// of its sections outside the queue proper, and their cells.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/queue/queue_units.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// One merge queue: a repo's target and its changes in the queue proper and
// outside it, as pointers into the page's `moves` answer.
struct QueueGroup {
  std::string repo;
  std::string to;
  std::vector<const nlohmann::json*> proper;
  std::vector<const nlohmann::json*> outside;
};

struct QueueItem {
  const QueueGroup* group = nullptr;
  std::vector<QueueUnit> units;
  std::optional<uint64_t> typical_secs;  // passed to landed, p50
};

// The merge queues of the moves (pointers into them): one for each repo and
// target with a change on its way, its changes in the queue proper in merge
// order and those outside it by the rank of what holds them, the queues by
// repo, then target. The queue page and the front page count from it.
std::vector<QueueGroup> queue_groups(const nlohmann::json& moves);
// How many of the queue's changes outside the queue proper are on their way
// into it (held back by nothing a person or a fix must clear).
uint64_t joining_count(const QueueGroup& group);

// The open infra incidents that hold the tenant's checks back, as its
// `alarms` answer names them ("backend.incident"): one notice for each,
// naming the backend, since when and what its checks wait for, and how it
// clears; empty when there is none.
std::string incident_notice(const nlohmann::json& alarms);

std::string queue_link(std::string_view repo, std::string_view to);
std::string queue_tab_label(const QueueGroup& group, size_t distinct_repos);
std::string pr_cell(const nlohmann::json& move);
// The ten cells of the row of "Is each merge queue moving".
LedgerRow queue_health_row(const QueueItem& item, const QueueContext& context, size_t distinct_repos);
// The six cells of each unit, places counted from `first_place`.
std::vector<LedgerRow> queue_unit_rows(const std::vector<QueueUnit>& units, size_t first_place);
// The three cells of each change outside the queue proper in the section.
std::vector<LedgerRow> queue_section_rows(const std::vector<const nlohmann::json*>& outside, const QueueGroup& group,
                                          int section, const QueueContext& context, const nlohmann::json& moves);

}  // namespace halvorix::ui
