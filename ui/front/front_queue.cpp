// The front page's table of merge queue heads: one row per target that has
// something on its way, with who is first in line and what it waits on.

#include <algorithm>

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/queue/queue_rows.hpp"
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

// Phrases that complete "waits on ...", matched on the exact word. Several words may share a
// phrase, as `slot` and `compute` do.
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

// Wordings for the first change in a queue, looked up before `kWaitsOn`. An entry here overrides
// the general one: `train` reads "the merge queue" instead of "its batch's checks".
constexpr Words kQueueWords[] = {
    {"landing", "merging"},
    {"judging", "its check results"},
    {"bisect", "finding the red PR in the merge queue"},
    {"train", "the merge queue"},
    {"ahead", "a PR ahead"},
};

}  // namespace detail_front_queue

// The result is plain text, so the caller must escape it before it goes into HTML.
std::string waits_on_text(std::string_view word) {
  for (const auto& w : detail_front_queue::kWaitsOn)
    if (w.word == word) return std::string(w.text);
  // An unknown word is shown as it came, so a new one still appears on the page. An empty word
  // gives an empty text, which `queue_head_row` takes as nothing to say.
  return std::string(word);
}

// Tries the queue wordings, then the general ones, then the word itself: `bisect` is found in the
// first table, `approval` only in the second.
std::string queue_wait_text(std::string_view word) {
  for (const auto& w : detail_front_queue::kQueueWords)
    if (w.word == word) return std::string(w.text);
  return waits_on_text(word);
}

// `queue_heads_section` uses this to choose which targets get a row. A move in state `red` or
// `conflict` does not bring its target in by itself.
bool in_queue_state(const nlohmann::json& move) {
  const std::string_view state = text_of(move, "state");
  return state == "green" || state == "queued" || state == "waiting" || state == "judging" || state == "blocked";
}

// Keeps the order of the queue. A change of the visitor's without a place to tell is skipped, so
// the result can be shorter than the number of their changes in the queue.
std::vector<std::string> your_queue_positions(const std::vector<const nlohmann::json*>& queue, const MyChangeSet& mine) {
  std::vector<std::string> out;
  for (const auto* m : queue) {
    if (!mine.contains({std::string(text_of(*m, "repo")), std::string(text_of(*m, "from"))})) continue;
    if (auto place = wait_position_text(*m)) out.push_back(std::move(*place));
  }
  return out;
}

// Builds one table row whose cells must stay in the column order of `queue_heads_section`. `units`
// must be the units of this same `queue`, front first, because the first one supplies the "First
// in line" cell. It also works with an empty queue and no units, giving zero counts and dashes.
LedgerRow queue_head_row(const QueueGroup& queue, const std::vector<QueueUnit>& units, const nlohmann::json& intake,
                         const MyChangeSet& mine, uint64_t now) {
  // The first intake entry for this repo and target. It stays null when there is none, and the
  // last cell then falls back to "idle" or a dash.
  const nlohmann::json* entry = nullptr;
  for (const auto& e : items(intake))
    if (text_of(e, "repo") == queue.repo && text_of(e, "target") == queue.to) {
      entry = &e;
      break;
    }
  // The counts are the merge queue page's: its units, and those testing.
  const uint64_t testing = std::count_if(units.begin(), units.end(), [](const QueueUnit& u) { return u.stage == 0; });
  // The queue clears when its last change does, so the largest estimate wins: 1000, 1600 and 1200
  // give 1600. Changes without an estimate are passed over, and with none at all the cell is a
  // dash.
  std::optional<uint64_t> latest_eta;
  for (const auto* m : queue.proper)
    if (auto eta = count_in(*m, "wait", "eta")) latest_eta = std::max(latest_eta.value_or(0), *eta);
  std::string first = "—";
  if (!units.empty()) {
    // A head in state `judging` reads "being checked" whatever its wait word says. For other
    // states the word decides, and an empty one leaves the reason out.
    const nlohmann::json& head = *units.front().move;
    const std::string why = text_of(head, "state") == "judging" ? std::string("being checked")
                                                                : queue_wait_text(text_in(head, "wait", "on"));
    first = change_name_html(head) +
            (why.empty() ? std::string() : " <span class=why>· " + html_escape(why) + "</span>") +
            change_title_html(head);
  }
  std::string yours;
  for (const auto& p : your_queue_positions(queue.proper, mine)) yours += (yours.empty() ? "" : ", ") + p;
  std::string last;
  // The order decides the cell: a stall hides the elapsed time, which is shown only while the
  // entry counts something waiting. The normal time is added only when it is known and above zero.
  if (entry && present(*entry, "stalled")) {
    last = chip_html("red", "stalled");
  } else if (entry && count_of(*entry, "waiting").value_or(0) > 0) {
    const auto normal = count_of(*entry, "normal_secs");
    last = fmt::format("{} ago{}", format_secs_short(count_of(*entry, "since_advance_secs").value_or(0)),
                       normal && *normal > 0 ? " (normal " + format_secs_short(*normal) + ")" : std::string());
  } else {
    // Without a stall or a waiting count, "idle" is said only if the queue has no units. Otherwise
    // a dash avoids calling a queue with work in it idle.
    last = units.empty() ? "idle" : "—";
  }
  return {"<span class=move>" + html_escape(queue.to) + "</span> <span class=dim>" + html_escape(queue.repo) + "</span>",
          std::to_string(units.size()),
          std::to_string(testing),
          first,
          latest_eta ? html_escape(due_in_text(*latest_eta, now)) : std::string("—"),
          yours.empty() ? std::string("—") : html_escape(yours),
          last};
}

// Fills two vectors that run in parallel: `queue_units[i]` holds the units of `queues[i]`, and
// `queue_heads_section` relies on that index. Both are cleared first, so a repeated call does not
// add to the old content, and a failed `moves` leaves both empty.
void read_queues(FrontData& data) {
  data.queues.clear();
  data.queue_units.clear();
  if (!data.moves) return;
  data.queues = queue_groups(*data.moves);
  // Health and jobs are optional here: if either failed, its field keeps its default and the units
  // are still built.
  QueueContext context;
  context.now = data.now;
  if (data.health) context.health = *data.health;
  if (data.jobs) context.jobs = *data.jobs;
  for (const auto& g : data.queues) data.queue_units.push_back(queue_units(g.proper, g.repo, g.to, context));
}

// Sums the units over all queues, so it is only meaningful after `read_queues`; before that it
// would return 0. An empty result means the count is unknown, which differs from a known 0.
std::optional<uint64_t> queue_now_count(const FrontData& data) {
  if (!data.moves) return std::nullopt;
  uint64_t n = 0;
  for (const auto& units : data.queue_units) n += units.size();
  return n;
}

// Only a failed `moves` replaces the table with an error. If `health` failed, the intake list is
// taken as empty and the rows come from the moves alone.
std::string queue_heads_section(const FrontData& data) {
  if (!data.moves) return err_paragraph(op_error_text(data.moves.error()));
  static const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json* listed = data.health ? member(object_of(*data.health, "flow"), "intake") : nullptr;
  const nlohmann::json& intake = listed ? *listed : none;
  // The targets: those a move in the queue goes to, and those the loop
  // holds as stalled or waiting, each once, by repo then target.
  std::set<ChangeKey> targets;
  for (const auto& m : items(*data.moves))
    if (in_queue_state(m)) targets.emplace(text_of(m, "repo"), text_of(m, "to"));
  for (const auto& e : items(intake))
    if (count_of(e, "waiting").value_or(0) > 0 || present(e, "stalled"))
      targets.emplace(text_of(e, "repo"), text_of(e, "target"));
  std::vector<LedgerRow> rows;
  for (const auto& [repo, to] : targets) {
    // Finds the group built by `read_queues`. Its distance from the start is the index of its
    // units.
    const auto it = std::find_if(data.queues.begin(), data.queues.end(),
                                 [&](const QueueGroup& g) { return g.repo == repo && g.to == to; });
    if (it != data.queues.end()) {
      rows.push_back(queue_head_row(*it, data.queue_units[it - data.queues.begin()], intake, data.mine, data.now));
    } else {
      // A target can be listed without a group, for instance when only the intake names it. An
      // empty queue still gives it a row, so a stall there is shown.
      const QueueGroup empty{repo, to, {}, {}};
      rows.push_back(queue_head_row(empty, {}, intake, data.mine, data.now));
    }
  }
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
