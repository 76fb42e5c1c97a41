/*
 * Turns merge queues that are already grouped and judged into table rows, one string of HTML per
 * cell. The health row combines a queue's units, its intake entry and its outside changes. The
 * unit and section rows walk their lists in the order given and never sort, so the caller's order
 * is the order on the page. Cells must stay in the order of the column lists the page hands to its
 * tables. Sentences written elsewhere go in as markup, while raw answer text is escaped here.
 */
#include "ui/queue/queue_rows.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ui/rows.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"

namespace halvorix::ui {

namespace detail_queue_rows {

// The kinds that keep a PR from joining its queue.
bool held_back(std::string_view kind) {
  // A kind missing from this list counts as on its way, so a new blocking kind must be added here
  // or joining_count will include its PRs.
  for (std::string_view k : {"red", "hold", "event", "draft", "paused", "blocked", "conflict", "reviewer"})
    if (k == kind) return true;
  return false;
}

// With since_advance_secs 5400 and normal_secs 1800 the cell reads "1 h 30 min ago" and its
// tooltip "usually within 30 min". A missing or zero normal only drops the tooltip; a missing
// entry or time gives a dash.
std::string last_merge_cell(const nlohmann::json* entry) {
  if (!entry) return "—";
  const auto since = count_of(*entry, "since_advance_secs");
  if (!since) return "—";
  const auto normal = count_of(*entry, "normal_secs");
  if (normal && *normal > 0)
    return fmt::format("<span title=\"usually within {}\">{} ago</span>", html_escape(duration_words(*normal)),
                       html_escape(duration_words(*since)));
  return html_escape(duration_words(*since)) + " ago";
}

}  // namespace detail_queue_rows

uint64_t joining_count(const QueueGroup& group) {
  uint64_t joining = 0;
  for (const auto* m : group.outside)
    if (!detail_queue_rows::held_back(wait_reason(*m, group.to).kind)) ++joining;
  return joining;
}

std::string incident_notice(const nlohmann::json& alarms) {
  std::string out;
  for (const auto& a : items(alarms)) {
    if (text_of(a, "name") != "backend.incident") continue;
    const std::string backend = html_escape(text_of(a, "subject"));
    out += fmt::format(
        "<div class=ledger role=alert><div class=alarm>{}<div><b>Checks on <code>{}</code> are paused by an infra "
        "incident.</b><p>{}.</p><p>It clears by itself once a canary check passes on <code>{}</code>; an operator "
        "clears it at once with <code>halvorix call incident_clear --backend {}</code>.</p></div><span></span></div>"
        "</div><div class=spacer></div>",
        chip_html("red", "incident"), backend, html_escape(text_of(a, "detail")), backend, backend);
  }
  return out;
}

// The ampersand is already written as an entity, so the result belongs inside an HTML attribute
// and not in a plain URL.
std::string queue_link(std::string_view repo, std::string_view to) {
  return "/queue?repo=" + url_encode_component(repo) + "&amp;to=" + url_encode_component(to);
}

std::string queue_tab_label(const QueueGroup& group, size_t distinct_repos) {
  if (distinct_repos < 2) return "<span class=move>" + html_escape(group.to) + "</span>";
  return "<span class=move>" + html_escape(group.repo) + " <span class=dim>into</span> " + html_escape(group.to) +
         "</span>";
}

std::string pr_cell(const nlohmann::json& move) { return change_name_html(move) + change_title_html(move); }

LedgerRow queue_health_row(const QueueItem& item, const QueueContext& context, size_t distinct_repos) {
  const QueueGroup& q = *item.group;
  const nlohmann::json* entry = intake_entry(context.health, q.repo, q.to);
  const QueueMoving moving = queue_moving(item.units, q.to, entry);
  uint64_t by_stage[6] = {0, 0, 0, 0, 0, 0};
  // Clamping to 5 keeps the index inside the array. Merging units (stage 4) show only in the
  // queue's total, so the stage cells can add up to less than it.
  for (const auto& u : item.units) ++by_stage[std::min<uint8_t>(u.stage, 5)];
  const uint64_t joining = joining_count(q);
  std::string moving_cell = fmt::format("<b class=\"q-moving {}\">{}</b>", moving.word, moving.label);
  // An empty or moving queue needs no explanation, so the detail appears only for "no" and "slow".
  if (moving.word != "empty" && moving.word != "yes") moving_cell += "<span class=why>" + moving.detail + "</span>";
  const auto empties = queue_empty_eta(q.proper, item.units, item.typical_secs);
  return {
      "<a class=plain href=\"" + queue_link(q.repo, q.to) + "\">" + queue_tab_label(q, distinct_repos) + "</a>",
      moving_cell,
      std::to_string(item.units.size()),
      std::to_string(by_stage[0]),
      std::to_string(by_stage[1] + by_stage[2]),
      std::to_string(by_stage[3]),
      std::to_string(by_stage[5]),
      std::to_string(joining),
      detail_queue_rows::last_merge_cell(entry),
      empties ? html_escape(due_in_text(*empties, context.now)) : std::string("—"),
  };
}

std::vector<LedgerRow> queue_unit_rows(const std::vector<QueueUnit>& units, size_t first_place) {
  std::vector<LedgerRow> rows;
  size_t place = first_place;
  for (const auto& u : units) {
    // The text goes in unescaped because it can hold code tags and a progress bar.
    rows.push_back({std::to_string(place++), pr_cell(*u.move), stage_chip(u.stage), "<span class=why>" + u.text + "</span>",
                    u.elapsed ? html_escape(duration_words(*u.elapsed)) : std::string("—"),
                    html_escape(unit_time_text(u))});
  }
  return rows;
}

std::vector<LedgerRow> queue_section_rows(const std::vector<const nlohmann::json*>& outside, const QueueGroup& group,
                                          int section, const QueueContext& context, const nlohmann::json& moves) {
  std::vector<LedgerRow> rows;
  for (const auto* m : outside) {
    const Blocker b = blocker_detail(*m, group.to, context, moves);
    // The page calls this once per section over the same list; the blocker's kind decides which
    // call keeps the change.
    if (blocker_section(b.kind) != section) continue;
    std::string why = b.sentence;
    const std::string_view own_why = text_of(*m, "why");
    // For compute and waiting the sentence stands alone; other kinds also show the change's own
    // reason beneath it.
    if (b.kind != "compute" && b.kind != "waiting" && !own_why.empty())
      why += "<br><span class=\"dim why\">" + html_escape(own_why) + "</span>";
    const std::string_view state = text_of(*m, "state");
    // A waiting change whose checks already run gets the judging chip, so the chip does not say it
    // is idle.
    const std::string chip =
        b.kind == "waiting" && (state == "judging" || state == "running") ? blocker_chip("judging") : blocker_chip(b.kind);
    rows.push_back({pr_cell(*m), chip, "<span class=why>" + why + "</span>"});
  }
  return rows;
}

}  // namespace halvorix::ui
