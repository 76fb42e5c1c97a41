// The front page's table of merge queue heads: one row per target that has
// something on its way, with who is first in line and what it waits on.

#include <algorithm>

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_front_queue {

struct Words {
  std::string_view word, text;
};

constexpr Words kWaitsOn[] = {
    {"red", "a fix"},
    {"hold", "a hold label"},
    {"slot", "a machine"},
    {"compute", "a machine"},
    {"train", "its batch's checks"},
    {"ahead", "a conflicting PR ahead"},
    {"alone", "a PR that merges on its own"},
    {"cover", "the PR that includes it"},
    {"draft", "being ready for review"},
    {"bisect", "finding the failing PR"},
    {"target", "a fix to the target branch"},
    {"parent", "the PR it is stacked on"},
    {"paused", "a resume"},
    {"engine", "the Halvorix update"},
    {"landing", "merging"},
    {"judging", "its checks"},
    {"approval", "approval"},
    {"debounce", "more pushes to settle"},
    {"conflict", "a conflict"},
};

constexpr Words kQueueWords[] = {
    {"landing", "merging"},
    {"judging", "its check results"},
    {"bisect", "finding the red PR in the merge queue"},
    {"train", "the merge queue"},
    {"ahead", "a PR ahead"},
};

}  // namespace detail_front_queue

bool is_queue_state(const nlohmann::json& move) {
  const std::string_view s = text_of(move, "state");
  return s == "green" || s == "queued" || s == "waiting" || s == "judging" || s == "blocked";
}

std::string waits_on_text(std::string_view word) {
  for (const auto& w : detail_front_queue::kWaitsOn)
    if (w.word == word) return std::string(w.text);
  return std::string(word);
}

std::string queue_wait_text(std::string_view word) {
  for (const auto& w : detail_front_queue::kQueueWords)
    if (w.word == word) return std::string(w.text);
  return waits_on_text(word);
}

std::vector<ChangeKey> queue_keys_from_moves(const nlohmann::json& moves) {
  std::vector<ChangeKey> out;
  for (const auto& m : items(moves))
    if (is_queue_state(m)) out.emplace_back(std::string(text_of(m, "repo")), std::string(text_of(m, "to")));
  return out;
}

std::vector<const nlohmann::json*> moves_in_queue(const nlohmann::json& moves, const ChangeKey& key) {
  std::vector<const nlohmann::json*> out;
  for (const auto& m : items(moves)) {
    const Json* repo = member(m, "repo");
    const Json* to = member(m, "to");
    if (is_queue_state(m) && repo && repo->is_string() && to && to->is_string() && as_text(*repo) == key.first &&
        as_text(*to) == key.second)
      out.push_back(&m);
  }
  return out;
}

std::vector<std::string> your_queue_positions(const std::vector<const nlohmann::json*>& queue, const MyChangeSet& mine) {
  std::vector<std::string> out;
  for (const auto* m : queue) {
    if (!mine.contains({std::string(text_of(*m, "repo")), std::string(text_of(*m, "from"))})) continue;
    if (auto place = wait_position_text(*m)) out.push_back(std::move(*place));
  }
  return out;
}

std::string work_move_cell(const nlohmann::json& move) {
  std::string out = pr_number_html(move, true);
  out += "<a class=plain href=\"" + move_link(text_of(move, "repo"), text_of(move, "from")) + "\">" +
         move_span(text_of(move, "from"), text_of(move, "to")) + "</a> <span class=dim>" +
         html_escape(text_of(move, "repo")) + "</span>";
  if (const Json* title = member(move, "project_title"); title && title->is_string())
    out += " <span class=\"pchip\" title=\"Project\">" + html_escape(as_text(*title)) + "</span>";
  return out;
}

LedgerRow queue_head_row(const ChangeKey& key, const nlohmann::json& moves, const nlohmann::json& intake,
                         const MyChangeSet& mine, uint64_t now) {
  const auto queue = moves_in_queue(moves, key);
  const nlohmann::json* entry = nullptr;
  for (const auto& e : items(intake))
    if (text_of(e, "repo") == key.first && text_of(e, "target") == key.second) {
      entry = &e;
      break;
    }
  const std::optional<uint64_t> waiting = entry ? count_of(*entry, "waiting") : std::nullopt;
  const uint64_t w = waiting.value_or(queue.size());
  const uint64_t waiting_count = waiting.value_or(0);
  const uint64_t judging = std::count_if(queue.begin(), queue.end(),
                                         [](const nlohmann::json* m) { return text_of(*m, "state") == "judging"; });
  std::optional<uint64_t> latest_eta;
  for (const auto* m : queue)
    if (auto eta = count_in(*m, "wait", "eta")) latest_eta = std::max(latest_eta.value_or(0), *eta);
  const nlohmann::json* head = nullptr;
  std::pair<int, uint64_t> head_key;
  for (const auto* m : queue) {
    const std::pair<int, uint64_t> k{text_of(*m, "state") == "judging" ? 0 : 1,
                                     count_in(*m, "wait", "position").value_or(UINT64_MAX)};
    if (!head || k < head_key) {
      head = m;
      head_key = k;
    }
  }
  std::string first = "—";
  if (head) {
    const std::string pr = pr_number_html(*head, true);
    const std::string why = text_of(*head, "state") == "judging" ? std::string("being checked")
                                                                 : queue_wait_text(text_in(*head, "wait", "on"));
    first = fmt::format("{}<a href=\"{}\">{}</a>{}", pr, move_link(text_of(*head, "repo"), text_of(*head, "from")),
                        html_escape(text_of(*head, "from")),
                        why.empty() ? std::string() : " <span class=why>· " + html_escape(why) + "</span>");
  }
  std::string yours;
  for (const auto& p : your_queue_positions(queue, mine)) yours += (yours.empty() ? "" : ", ") + p;
  std::string last;
  if (entry && present(*entry, "stalled")) {
    last = chip_html("red", "stalled");
  } else if (waiting_count > 0) {
    const auto normal = count_of(*entry, "normal_secs");
    last = fmt::format("{} ago{}", format_secs_short(count_of(*entry, "since_advance_secs").value_or(0)),
                       normal && *normal > 0 ? " (normal " + format_secs_short(*normal) + ")" : std::string());
  } else {
    last = w == 0 ? "idle" : "—";
  }
  return {"<span class=move>" + html_escape(key.second) + "</span> <span class=dim>" + html_escape(key.first) + "</span>",
          std::to_string(w),
          std::to_string(judging),
          first,
          latest_eta ? html_escape(due_in_text(*latest_eta, now)) : std::string("—"),
          yours.empty() ? std::string("—") : html_escape(yours),
          last};
}

std::string queue_heads_section(const FrontData& data) {
  if (!data.moves) return err_paragraph(op_error_text(data.moves.error()));
  static const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json& intake = data.health ? [&]() -> const nlohmann::json& {
    const Json* i = member(object_of(*data.health, "flow"), "intake");
    return i ? *i : none;
  }()
                                             : none;
  std::set<ChangeKey> keys;
  for (auto& k : queue_keys_from_moves(*data.moves)) keys.insert(std::move(k));
  for (const auto& e : items(intake))
    if (count_of(e, "waiting").value_or(0) > 0 || present(e, "stalled"))
      keys.emplace(std::string(text_of(e, "repo")), std::string(text_of(e, "target")));
  std::vector<LedgerRow> rows;
  for (const auto& k : keys) rows.push_back(queue_head_row(k, *data.moves, intake, data.mine, data.now));
  return ledger_table("The head of each target's merge queue",
                      {{"Target", "", false, false},
                       {"In the queue now", "", true, false},
                       {"Testing now", "", true, true},
                       {"First in line", "", false, false},
                       {"Clears", "", true, true},
                       {"Yours", "", true, true},
                       {"Last advanced", "", false, false}},
                      rows, "Nothing is on its way to a target.");
}

}  // namespace halvorix::ui
