// The front page's "My changes": each of the visitor's open changes, where
// it stands and what holds it, most urgent first.

#include <algorithm>

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

// Starts from the visitor's own list and, for each change, prefers the entry with the same repo
// and from in the full moves list, because that one supplies the state shown. Without a match the
// visitor's entry stands in for itself. Input order is kept, and my_changes_section sorts
// afterwards. The result holds pointers rather than copies, so the JSON passed in must outlive it.
std::vector<const nlohmann::json*> my_changes_now(const nlohmann::json& my_work_moves, const nlohmann::json& moves) {
  std::vector<const nlohmann::json*> out;
  for (const auto& x : items(my_work_moves)) {
    const nlohmann::json* current = &x;
    for (const auto& m : items(moves)) {
      const auto eq = [&](std::string_view key) {
        const Json* a = member(m, key);
        const Json* b = member(x, key);
        // A key absent from both sides counts as equal, while a key on one side only does not.
        // Comparing the JSON values also keeps a number from matching a string that looks the
        // same.
        return (!a && !b) || (a && b && *a == *b);
      };
      if (eq("repo") && eq("from")) {
        current = &m;
        break;
      }
    }
    // The state is read after the lookup, so a change that the full list reports as gone is
    // dropped even if the visitor's own entry still shows it as open.
    const std::string_view state = text_of(*current, "state");
    if (state == "gone" || state == "superseded") continue;
    out.push_back(current);
  }
  return out;
}

// Lower pairs sort first. The four named states at the top win over a queue position, and the
// position outranks draft and the rest. Two queued changes at positions 2 and 5 give {4, 2} and
// {4, 5}, so the nearer one leads. A change without a position carries UINT64_MAX and falls behind
// its positioned peers of equal rank.
std::pair<int, uint64_t> my_change_rank(const nlohmann::json& move) {
  const auto position = count_in(move, "wait", "position");
  const std::string_view state = text_of(move, "state");
  int rank;
  if (state == "judging") rank = 0;
  else if (state == "landed") rank = 1;
  else if (state == "red") rank = 2;
  else if (state == "conflict") rank = 3;
  else if (position) rank = 4;
  else if (state == "draft") rank = 6;
  else if (state == "superseded") rank = 7;
  else rank = 5;
  return {rank, position.value_or(UINT64_MAX)};
}

bool my_change_order(const nlohmann::json& a, const nlohmann::json& b) { return my_change_rank(a) < my_change_rank(b); }

std::vector<LedgerRow> my_change_rows(const std::vector<const nlohmann::json*>& moves, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto* m : moves) {
    const nlohmann::json& wait = object_of(*m, "wait");
    const Json* on = member(wait, "on");
    std::string holds;
    // A string in wait.on is turned into a sentence, and without one the change's own why fills
    // the cell.
    if (on && on->is_string()) holds = queue_wait_text(as_text(*on));
    else holds = text_of(*m, "why");
    const auto position = count_of(wait, "position");
    const auto of = count_of(wait, "of");
    const auto eta = count_of(wait, "eta");
    rows.push_back({change_cell(*m), state_chip(text_of(*m, "state")), "<span class=why>" + html_escape(holds) + "</span>",
                    position && of ? fmt::format("{} of {}", *position, *of) : std::string("—"),
                    eta ? html_escape(due_in_text(*eta, now)) : std::string("—")});
  }
  return rows;
}

std::vector<ChangeKey> change_key_pairs(const nlohmann::json& work_items) {
  std::vector<ChangeKey> out;
  // Builds owned strings from the views text_of returns, so the keys do not depend on the JSON
  // staying alive. Order and duplicates are kept.
  for (const auto& w : items(work_items)) out.emplace_back(std::string(text_of(w, "repo")), std::string(text_of(w, "from")));
  return out;
}

std::string my_changes_section(const FrontData& data) {
  if (!data.my_work) return err_paragraph(op_error_text(data.my_work.error()));
  // A named static array lets both conditionals below yield references instead of temporaries, so
  // the pointers collected from them stay valid through the sort and the row building. If the full
  // moves list failed to load, the empty array makes each change fall back to the visitor's own
  // entry.
  static const nlohmann::json none = nlohmann::json::array();
  const Json* mine = member(*data.my_work, "moves");
  auto moves = my_changes_now(mine ? *mine : none, data.moves ? *data.moves : none);
  // The sort is stable, so changes of equal rank and position keep the order in which they were
  // reported.
  std::stable_sort(moves.begin(), moves.end(),
                   [](const nlohmann::json* a, const nlohmann::json* b) { return my_change_order(*a, *b); });
  return ledger_table("Your changes",
                      {{"PR", "", false, false},
                       {"State", "c-v", false, false},
                       {"What holds it", "", false, false},
                       {"In the merge queue", "", true, false},
                       {"Check results by", "", true, false}},
                      my_change_rows(moves, data.now),
                      "No change of yours is open. A change is yours when you called `done` for it, or you are its "
                      "author.");
}

}  // namespace halvorix::ui
