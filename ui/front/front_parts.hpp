#pragma once
// The sections of the front page and the row builders they share: the
// health line, the flow figures, what needs a person, the release panel, the
// heads of the merge queues, the visitor's changes, compute, cost and the
// latest check results, the alarms and the shadow report, and the summary of
// what is built but not live. Each reads the answers the front page ran;
// none keeps state.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ui/page_ctx.hpp"
#include "ui/queue/queue_rows.hpp"
#include "ui/queue/queue_units.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

using ChangeKey = std::pair<std::string, std::string>;  // (repo, branch)
using MyChangeSet = std::set<ChangeKey>;

// What the front page reads before it draws, shared by its sections.
struct FrontData {
  Result<nlohmann::json> health = nlohmann::json();
  Result<nlohmann::json> alarms = nlohmann::json();
  Result<nlohmann::json> my_work = nlohmann::json();
  Result<nlohmann::json> moves = nlohmann::json();
  Result<nlohmann::json> work = nlohmann::json();
  Result<nlohmann::json> jobs = nlohmann::json();
  // The merge queues of `moves` and their units, as the merge queue page
  // counts them (read_queues); pointers into `moves`.
  std::vector<QueueGroup> queues;
  std::vector<std::vector<QueueUnit>> queue_units;
  MyChangeSet mine;
  bool manager = false;
  uint64_t now = 0;
  std::vector<const nlohmann::json*> developer_alarms;
  std::vector<const nlohmann::json*> operator_alarms;
};

// ---- alarms ---------------------------------------------------------------------------------
// The change an alarm is about: its `change` object's repo and branch, else
// its subject "owner/name branch".
std::optional<ChangeKey> alarm_change_key(const nlohmann::json& alarm);
bool alarm_is_hidden(const nlohmann::json& alarm, const MyChangeSet& mine);
std::vector<const nlohmann::json*> developer_alarms(const nlohmann::json& alarms, const MyChangeSet& mine);
std::vector<const nlohmann::json*> install_alarms(const nlohmann::json& alarms, const MyChangeSet& mine);
std::string alarm_rows(const std::vector<const nlohmann::json*>& alarms, uint64_t now);
void alarm_group_lines(const std::vector<const nlohmann::json*>& alarms, std::string& out);
std::string alarms_section(const FrontData& data);
std::string shadow_section(const PageCtx& ctx);

// ---- health and flow -------------------------------------------------------------------------
struct HealthLine {
  std::string text;                   // HTML
  std::optional<std::string> detail;  // HTML
};
void health_lines(const std::vector<HealthLine>& lines, std::string& out);
std::string health_block(const FrontData& data);
// The flow figures; the "Queue now" figure is `queue_now` when given (the
// merge queue page's count), else the flow answer's own.
std::string flow_figures(const Result<nlohmann::json>& flow, std::optional<uint64_t> queue_now = std::nullopt);
std::string stall_cause_text(const nlohmann::json& cause);

// ---- needs -------------------------------------------------------------------------------------
struct NeedRecord {
  std::string label;
  std::string link;
  uint64_t total = 0;
  std::optional<uint64_t> yours;
};
std::vector<LedgerRow> needs_kind_row(const std::vector<NeedRecord>& needs);
std::string needs_section(const FrontData& data, const Result<nlohmann::json>& questions);
// The `line` of the visitor's work item about the move, else its `why`.
std::string work_card_title(const nlohmann::json& my_work, const nlohmann::json& move);
std::string alarm_card(const FrontData& data, std::string_view kind, const nlohmann::json& move,
                       std::string_view title, std::string_view next);
std::vector<std::string> red_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine);
std::vector<std::string> conflict_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine);
std::vector<std::string> approval_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine);
std::vector<std::string> alarm_kind_item(const nlohmann::json& alarms, const nlohmann::json& move);

// ---- release -------------------------------------------------------------------------------------
std::string release_section(const FrontData& data, const Result<nlohmann::json>& landed);

// ---- the merge queue heads and the visitor's changes ------------------------------------------------
// A move counts as on its way to its target in state green, queued,
// waiting, judging or blocked.
bool in_queue_state(const nlohmann::json& move);
std::string waits_on_text(std::string_view word);
std::string queue_wait_text(std::string_view word);
std::vector<std::string> your_queue_positions(const std::vector<const nlohmann::json*>& queue, const MyChangeSet& mine);
// Fills the data's queues and their units from its answers.
void read_queues(FrontData& data);
// The changes in the merge queues now, the queue page's count; none when
// `moves` failed.
std::optional<uint64_t> queue_now_count(const FrontData& data);
LedgerRow queue_head_row(const QueueGroup& queue, const std::vector<QueueUnit>& units, const nlohmann::json& intake,
                         const MyChangeSet& mine, uint64_t now);
std::string queue_heads_section(const FrontData& data);
std::vector<const nlohmann::json*> my_changes_now(const nlohmann::json& my_work_moves, const nlohmann::json& moves);
std::pair<int, uint64_t> my_change_rank(const nlohmann::json& move);
bool my_change_order(const nlohmann::json& a, const nlohmann::json& b);
std::vector<LedgerRow> my_change_rows(const std::vector<const nlohmann::json*>& moves, uint64_t now);
std::vector<ChangeKey> change_key_pairs(const nlohmann::json& work_items);
std::string my_changes_section(const FrontData& data);

// ---- compute, cost and results ---------------------------------------------------------------------
// `paused`: the infra incident that pauses judging of the tenant's changes
// (`incident_pause_text`), said in place of a start time.
std::string compute_line(const Result<nlohmann::json>& capacity, const Result<nlohmann::json>& jobs,
                         const std::optional<std::string>& paused = std::nullopt);
// The infra incident that pauses judging of one of the moves, the first
// that names one; none when none does or `moves` failed.
std::optional<std::string> moves_incident_pause(const Result<nlohmann::json>& moves);
std::vector<std::string> own_backend_item(const nlohmann::json& backends);
std::string cost_today(const Result<nlohmann::json>& costs);
LedgerRow latest_result_row(const nlohmann::json& verdict, uint64_t now);
std::string latest_results(const Result<nlohmann::json>& verdicts, uint64_t now);

// ---- built but not live ---------------------------------------------------------------------------
std::string unshipped_summary(const Result<nlohmann::json>& unshipped);
std::string drain_text(const nlohmann::json& eta);
std::string drain_duration_text(uint64_t secs);
// An item's change: its number and branch, linked to its page (the head's
// first ten bytes instead while it is promoted or released).
std::string unshipped_change_cell(const nlohmann::json& item);

}  // namespace halvorix::ui
